package org.kelvora.maven;

import java.time.OffsetDateTime;
import java.time.format.DateTimeParseException;

import org.apache.maven.plugin.MojoFailureException;

/** project.build.outputTimestamp as SOURCE_DATE_EPOCH. */
final class Timestamps {
    private Timestamps() {
    }

    /**
     * Seconds since 1970 as text, or null when the time stamp is not set: a blank value or a
     * single character (Maven's convention for "none").
     */
    static String sourceDateEpoch(String outputTimestamp) throws MojoFailureException {
        if (outputTimestamp == null) return null;
        String text = outputTimestamp.trim();
        if (text.length() < 2) return null;
        long seconds;
        if (text.chars().allMatch(Character::isDigit)) {
            seconds = Long.parseLong(text);
        } else {
            try {
                seconds = OffsetDateTime.parse(text).toEpochSecond();
            } catch (DateTimeParseException e) {
                throw new MojoFailureException("kelvora: project.build.outputTimestamp '" + text
                        + "' is neither seconds since 1970 nor an ISO-8601 time such as 2024-05-01T09:30:00Z");
            }
        }
        if (seconds < 0 || seconds > 4294967295L) {
            throw new MojoFailureException("kelvora: project.build.outputTimestamp '" + text
                    + "' lies outside 1970..2106, which a launcher's time stamp can hold");
        }
        return Long.toString(seconds);
    }
}
