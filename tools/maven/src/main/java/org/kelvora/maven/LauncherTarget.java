package org.kelvora.maven;

import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

import org.apache.maven.plugin.MojoFailureException;

/**
 * A launcher kelvora-pack can write, and the file name it gets. Not named Target: Maven would take
 * each {@code <target>} element of the targets parameter for an instance of a class of that name.
 */
enum LauncherTarget {
    WIN32("win32", true),
    WIN64("win64", true),
    LINUX("linux", false);

    private final String id;
    private final boolean windows;

    LauncherTarget(String id, boolean windows) {
        this.id = id;
        this.windows = windows;
    }

    String id() {
        return id;
    }

    boolean isWindows() {
        return windows;
    }

    /** The targets as configured: at least one, each known, none twice. */
    static List<LauncherTarget> parseAll(List<String> names) throws MojoFailureException {
        if (names == null || names.isEmpty()) {
            throw new MojoFailureException("kelvora: no targets: list them, e.g. "
                    + "<targets><target>linux</target><target>win64</target></targets>");
        }
        List<LauncherTarget> result = new ArrayList<>();
        for (String name : names) {
            LauncherTarget t = parse(name);
            if (result.contains(t)) throw new MojoFailureException("kelvora: target " + t.id + " is listed twice");
            result.add(t);
        }
        return result;
    }

    private static LauncherTarget parse(String name) throws MojoFailureException {
        String key = name == null ? "" : name.trim().toLowerCase(Locale.ROOT);
        for (LauncherTarget t : values()) {
            if (t.id.equals(key)) return t;
        }
        throw new MojoFailureException("kelvora: unknown target '" + (name == null ? "" : name.trim())
                + "': the targets are win32, win64 and linux");
    }

    /**
     * NAME for linux; NAME.exe for the one Windows target, or NAME-win32.exe and NAME-win64.exe
     * when both are written.
     */
    String launcherFileName(String name, List<LauncherTarget> all) {
        if (!windows) return name;
        return all.contains(WIN32) && all.contains(WIN64) ? name + "-" + id + ".exe" : name + ".exe";
    }
}
