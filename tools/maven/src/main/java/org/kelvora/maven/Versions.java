package org.kelvora.maven;

import java.util.Optional;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/** Maven versions as Windows file versions. */
final class Versions {
    private static final Pattern LEADING_NUMBERS = Pattern.compile("(\\d+(?:\\.\\d+){0,3})(?:\\.\\d+)*(?:\\D.*)?");

    private Versions() {
    }

    /**
     * The version's leading numbers, at most four ("1.4.2-SNAPSHOT" is 1.4.2); empty when it
     * starts with no number or a number is above 65535.
     */
    static Optional<String> fileVersion(String version) {
        if (version == null) return Optional.empty();
        Matcher m = LEADING_NUMBERS.matcher(version.trim());
        if (!m.matches()) return Optional.empty();
        for (String part : m.group(1).split("\\.")) {
            if (part.length() > 5 || Integer.parseInt(part) > 65535) return Optional.empty();
        }
        return Optional.of(m.group(1));
    }
}
