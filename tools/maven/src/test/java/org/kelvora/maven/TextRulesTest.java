package org.kelvora.maven;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import java.util.Arrays;
import java.util.List;
import java.util.Optional;

import org.apache.maven.plugin.MojoFailureException;
import org.junit.Test;

public class TextRulesTest {

    @Test
    public void projectVersionsBecomeFileVersions() {
        String[][] cases = {
            {"1.4.2-SNAPSHOT", "1.4.2"},
            {"2", "2"},
            {"1.2.3.4", "1.2.3.4"},
            {"1.2.3.4.5", "1.2.3.4"},          // a fifth number is dropped
            {"3.0.0.Final", "3.0.0"},
            {"3.0.0_beta1", "3.0.0"},
            {"65535.0", "65535.0"},
            {" 7.1 ", "7.1"},
            {"65536.0", null},                  // above what a version field holds
            {"2024010199.1", null},
            {"1.x", "1"},
            {"release-1.0", null},
            {"", null},
            {null, null},
        };
        for (String[] c : cases) {
            assertEquals(String.valueOf(c[0]), Optional.ofNullable(c[1]), Versions.fileVersion(c[0]));
        }
    }

    @Test
    public void outputTimestampsBecomeSourceDateEpoch() throws MojoFailureException {
        assertEquals("1714555812", Timestamps.sourceDateEpoch("1714555812"));
        assertEquals("1714555812", Timestamps.sourceDateEpoch("2024-05-01T09:30:12Z"));
        assertEquals("1714555812", Timestamps.sourceDateEpoch("2024-05-01T11:30:12+02:00"));
        assertEquals("4294967295", Timestamps.sourceDateEpoch("4294967295"));
        // Not set: Maven's single-character convention, blank, absent.
        for (String none : Arrays.asList(null, "", " ", "a", "1")) {
            assertEquals(String.valueOf(none), null, Timestamps.sourceDateEpoch(none));
        }
        for (String bad : Arrays.asList("yesterday", "2024-05-01", "4294967296", "1969-12-31T23:59:59Z")) {
            MojoFailureException e = assertThrows(bad, MojoFailureException.class, () -> Timestamps.sourceDateEpoch(bad));
            assertTrue(e.getMessage(), e.getMessage().contains("'" + bad + "'"));
        }
    }

    @Test
    public void targetsAndTheirLauncherNames() throws MojoFailureException {
        List<LauncherTarget> one = LauncherTarget.parseAll(Arrays.asList("linux", " WIN64 "));
        assertEquals(Arrays.asList(LauncherTarget.LINUX, LauncherTarget.WIN64), one);
        assertEquals("app", LauncherTarget.LINUX.launcherFileName("app", one));
        assertEquals("app.exe", LauncherTarget.WIN64.launcherFileName("app", one));
        List<LauncherTarget> both = LauncherTarget.parseAll(Arrays.asList("win32", "win64"));
        assertEquals("app-win32.exe", LauncherTarget.WIN32.launcherFileName("app", both));
        assertEquals("app-win64.exe", LauncherTarget.WIN64.launcherFileName("app", both));

        String[][] refused = {
            {"win65", "unknown target 'win65'"},
            {"", "unknown target ''"},
            {"linux,linux", "target linux is listed twice"},
        };
        for (String[] c : refused) {
            List<String> names = Arrays.asList(c[0].split(",", -1));
            MojoFailureException e = assertThrows(c[0], MojoFailureException.class, () -> LauncherTarget.parseAll(names));
            assertTrue(e.getMessage(), e.getMessage().contains(c[1]));
        }
        assertThrows(MojoFailureException.class, () -> LauncherTarget.parseAll(null));
    }
}
