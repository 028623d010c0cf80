package org.kelvora.maven;

import java.util.List;

/**
 * The {@code <rpm>} element: an rpm package of the Linux launcher or image ({@code kelvora-pack rpm}),
 * NAME.rpm beside it. Its children are the command's options.
 */
public class RpmPackage {
    /** --license: an SPDX expression such as Apache-2.0 (required). */
    String license;
    /** --packager: "Name &lt;address&gt;" (required). */
    String packager;
    /** --version: by default the project's version, its '-' written '~' (1.0-SNAPSHOT sorts before 1.0). */
    String version;
    /** --release (default 1). */
    String release;
    /** --name: by default the launcher's file name. */
    String name;
    String summary;
    String description;
    String group;
    String url;
    /** --prefix (default /opt/NAME). */
    String prefix;
    /** --requires: more packages the application needs, "name &gt;= 1.2" each. */
    List<String> requires;
    /** --sign-key: a GnuPG key that signs the package. */
    String signKey;

    /** The rpm version of a Maven version. */
    static String versionOf(String projectVersion) {
        return projectVersion.replace('-', '~');
    }

    /** What the plugin checks before kelvora-pack runs. */
    void check() throws org.apache.maven.plugin.MojoFailureException {
        if (license == null || license.isBlank() || packager == null || packager.isBlank()) {
            throw new org.apache.maven.plugin.MojoFailureException(
                    "kelvora: <rpm> needs <license> and <packager>Name &lt;address&gt;</packager>");
        }
    }

    /** The options of the command, less --launcher/--image and -o. */
    void addOptions(List<String> command, String projectVersion) {
        String[][] options = {
            {"--license", license}, {"--packager", packager},
            {"--version", version != null ? version : versionOf(projectVersion)}, {"--release", release},
            {"--name", name}, {"--summary", summary}, {"--description", description}, {"--group", group},
            {"--url", url}, {"--prefix", prefix}, {"--sign-key", signKey},
        };
        for (String[] option : options) {
            if (option[1] != null && !option[1].isBlank()) {
                command.add(option[0]);
                command.add(option[1]);
            }
        }
        if (requires != null) {
            for (String r : requires) {
                command.add("--requires");
                command.add(r);
            }
        }
    }
}
