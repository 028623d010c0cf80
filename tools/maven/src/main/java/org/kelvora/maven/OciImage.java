package org.kelvora.maven;

import java.util.List;

/**
 * The {@code <oci>} element: an OCI container image of the Linux application image
 * ({@code kelvora-pack oci}), NAME.tar beside the image folder. Needs {@code <image>}.
 */
public class OciImage {
    /** --tag NAME[:TAG]: by default the launcher's name and the project's version. */
    String tag;
    /** --user and --uid: the account the application runs as (app, 65532). */
    String user;
    Integer uid;
    /** --env NAME=VALUE each. */
    List<String> env;
    /** --port 8080, 8080/tcp, 53/udp each. */
    List<String> ports;
    /** --label KEY=VALUE each. */
    List<String> labels;
    /** --image-version: by default the project's version. */
    String version;
    /** --source: the address of the application's source. */
    String source;
    /** --sysroot: where the system libraries come from (default: this machine). */
    String sysroot;
    /**
     * --with-display: keep the runtime's display libraries (the X11 toolkit, the AWT native interface, the
     * splash screen) and the X11 libraries they need; left out by default, a container has no display.
     */
    boolean withDisplay;
    /** --with-fonts: keep the runtime's font renderer and add fontconfig and fonts, to draw text. */
    boolean withFonts;

    /** The options of the command, less --image and -o. */
    void addOptions(List<String> command, String launcherName, String projectVersion) {
        String imageVersion = version != null ? version : projectVersion;
        String[][] options = {
            {"--tag", tag != null ? tag : launcherName.toLowerCase(java.util.Locale.ROOT) + ":" + tagOf(imageVersion)},
            {"--user", user}, {"--uid", uid == null ? null : uid.toString()},
            {"--image-version", imageVersion}, {"--source", source}, {"--sysroot", sysroot},
        };
        for (String[] option : options) {
            if (option[1] != null && !option[1].isBlank()) {
                command.add(option[0]);
                command.add(option[1]);
            }
        }
        if (withDisplay) command.add("--with-display");
        if (withFonts) command.add("--with-fonts");
        for (String[] list : new String[][] {{"--env"}, {"--port"}, {"--label"}}) {
            List<String> values = list[0].equals("--env") ? env : list[0].equals("--port") ? ports : labels;
            if (values == null) continue;
            for (String v : values) {
                command.add(list[0]);
                command.add(v);
            }
        }
    }

    /** A tag of the characters a tag takes: others become '_'. */
    static String tagOf(String version) {
        return version.replaceAll("[^A-Za-z0-9._-]", "_");
    }
}
