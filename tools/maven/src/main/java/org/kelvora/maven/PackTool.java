package org.kelvora.maven;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.List;

import org.apache.maven.plugin.MojoExecutionException;
import org.apache.maven.plugin.MojoFailureException;
import org.apache.maven.plugin.logging.Log;

/** Finding and running kelvora-pack. */
final class PackTool {
    static final String NAME = "kelvora-pack";

    private PackTool() {
    }

    /** The kelvoraPack parameter, else the KELVORA_PACK variable, else the first on PATH. */
    static String find(File parameter, String variable, String path) throws MojoFailureException {
        if (parameter != null) return executable(parameter, "kelvoraPack names");
        if (variable != null && !variable.isEmpty()) return executable(new File(variable), "KELVORA_PACK names");
        if (path != null) {
            for (String dir : path.split(File.pathSeparator)) {
                if (dir.isEmpty()) continue;
                File candidate = new File(dir, NAME);
                if (candidate.isFile() && candidate.canExecute()) return candidate.getAbsolutePath();
            }
        }
        throw new MojoFailureException("kelvora: " + NAME + " was not found: set <kelvoraPack> (-Dkelvora.pack=...), "
                + "the KELVORA_PACK environment variable, or put it on PATH");
    }

    private static String executable(File file, String what) throws MojoFailureException {
        if (!file.isFile() || !file.canExecute()) {
            throw new MojoFailureException("kelvora: " + what + " " + file + ", which is not an executable file");
        }
        return file.getAbsolutePath();
    }

    /**
     * Runs one build. Its output is logged; when it fails, its output and status are the
     * failure's message: status 2 (a wrong option or value) a configuration failure, any other
     * an execution error.
     */
    static void run(List<String> command, String sourceDateEpoch, Log log, String target)
            throws MojoExecutionException, MojoFailureException {
        if (log.isDebugEnabled()) log.debug("kelvora: " + String.join(" ", command));
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        if (sourceDateEpoch != null) builder.environment().put("SOURCE_DATE_EPOCH", sourceDateEpoch);
        String output;
        int status;
        try {
            Process process = builder.start();
            process.getOutputStream().close();
            output = readAll(process.getInputStream()).trim();
            status = process.waitFor();
        } catch (IOException e) {
            throw new MojoExecutionException("kelvora: cannot run " + command.get(0) + ": " + e.getMessage(), e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new MojoExecutionException("kelvora: interrupted while " + NAME + " ran", e);
        }
        if (status == 0) {
            for (String line : output.split("\n")) {
                if (line.contains(": note: ")) log.warn(line);
                else if (!line.isEmpty()) log.info(line);
            }
            return;
        }
        String message = NAME + " failed for " + target + " (status " + status + ")"
                + (output.isEmpty() ? "" : ":\n" + output);
        if (status == 2) throw new MojoFailureException(message);
        throw new MojoExecutionException(message);
    }

    private static String readAll(InputStream in) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        in.transferTo(bytes);
        return bytes.toString(StandardCharsets.UTF_8);
    }
}
