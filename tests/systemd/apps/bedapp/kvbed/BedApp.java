package kvbed;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.concurrent.CountDownLatch;

// The service of the real-systemd bed. Every entry into main appends a line
// "main <args>" to $STATE_DIRECTORY/entries (the unit's state folder), so a
// test sees how often main ran. Then it prints "bed.main.started <version>"
// (to the journal), starts a child process when its first argument is
// "child", and waits until a stop invocation (main called with "stop")
// releases it.
public class BedApp {
    private static final CountDownLatch released = new CountDownLatch(1);

    static void record(String line) throws Exception {
        String state = System.getenv("STATE_DIRECTORY");
        if (state == null) return;
        Path entries = Paths.get(state, "entries");
        Files.writeString(entries, line + "\n", StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    }

    public static void main(String[] args) throws Exception {
        record("main " + String.join(" ", args));
        if (args.length > 0 && args[0].equals("stop")) {
            released.countDown();
            return;
        }
        System.out.println("bed.main.started " + System.getProperty("kvbed.version", "?"));
        System.out.flush();
        if (args.length > 0 && args[0].equals("child")) {
            Process child = new ProcessBuilder("sleep", "1000").inheritIO().start();
            record("child " + child.pid());
        }
        released.await();
    }
}
