package kvtest;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import org.kelvora.Instance;

/** The listener, in a class of its own so that ForwardApp runs without the API jar. */
final class Listen {
    static void start(Path received) {
        Instance.onArguments((directory, arguments) -> {
            StringBuilder text = new StringBuilder("start ").append(directory).append('\n');
            for (String a : arguments) text.append("arg [").append(a).append("]\n");
            text.append("thread ").append(Thread.currentThread().getName()).append("\nend\n");
            try {
                Files.write(received, text.toString().getBytes(StandardCharsets.UTF_8), StandardOpenOption.CREATE,
                            StandardOpenOption.APPEND);
            } catch (java.io.IOException e) {
                throw new java.io.UncheckedIOException(e);
            }
        });
    }
}
