package kvtest;

import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.concurrent.CountDownLatch;

// The application of the systemd service tests. Its class initialization
// (which the launcher runs just before it calls main) registers a shutdown
// hook that prints "hook ran" and creates KVTEST_MARK; main then does what KVTEST_SVC says:
//   wait    waits until a stop invocation (main called with "stop") releases it
//   exit:N  System.exit(N) at once
//   throw   throws
// A stop invocation prints "stop.args=..." and, when KVTEST_STOP_EXIT is set,
// calls System.exit with it.
public class ServiceApp {
    private static final CountDownLatch released = new CountDownLatch(1);

    static {
        // Registered before the mark: a stop that follows READY=1 at once
        // still runs it.
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            System.out.println("hook ran");
            System.out.flush();
        }));
        try {
            String mark = System.getenv("KVTEST_MARK");
            if (mark != null) Files.write(Paths.get(mark), new byte[0]);
        } catch (Exception e) {
            throw new RuntimeException(e);
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length > 0 && args[0].equals("stop")) {
            System.out.println("stop.args=" + String.join(",", args));
            System.out.flush();
            String status = System.getenv("KVTEST_STOP_EXIT");
            if (status != null) System.exit(Integer.parseInt(status));
            released.countDown();
            return;
        }
        String mode = System.getenv().getOrDefault("KVTEST_SVC", "wait");
        System.out.println("main.started");
        System.out.flush();
        if (mode.startsWith("exit:")) System.exit(Integer.parseInt(mode.substring(5)));
        if (mode.equals("throw")) throw new IllegalStateException("boom from the service");
        released.await();
        System.out.println("main.released");
        System.out.flush();
    }
}
