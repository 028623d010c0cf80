package kvtest;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * The first instance of a forwarding launcher. args[0] is a control folder:
 * the application writes "started" there, sets its listener (through
 * Listen, only when args[1] is "listen") once a file "listen" appears, and
 * ends once a file "stop" appears. Each start it receives is appended to
 * received.txt in one write.
 */
public final class ForwardApp {
    public static void main(String[] args) throws Exception {
        Path control = Paths.get(args[0]);
        Files.write(control.resolve("started"), new byte[0]);
        if (args.length > 1 && args[1].equals("listen")) {
            while (!Files.exists(control.resolve("listen"))) Thread.sleep(20);
            Listen.start(control.resolve("received.txt"));
        }
        while (!Files.exists(control.resolve("stop"))) Thread.sleep(20);
    }
}
