package kvtest;

import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

// The application of the systemd service tests. Its class initialization
// (which the launcher runs just before it calls main) registers a shutdown
// hook that prints "hook ran" and creates KVTEST_MARK; main then does what KVTEST_SVC says:
//   wait    waits until a stop invocation (main called with "stop") releases it
//   server  starts a non-daemon thread that waits for that release and
//           returns at once, as most servers do ("main.returned")
//   exit:N  System.exit(N) at once
//   throw   throws
// A stop invocation prints "stop.args=..." and, when KVTEST_STOP_EXIT is set,
// calls System.exit with it. With KVTEST_CHILD=<file>, main first starts
// `sleep 600` and writes its process id to that file (the last thing main
// does); the shutdown hook ends it with Process.destroy() and prints
// "child.destroyed=<its exit value>", or "child.destroyed=no" when it is
// still running after 10 seconds.
public class ServiceApp {
    private static final CountDownLatch released = new CountDownLatch(1);
    private static volatile Process child;

    static {
        // Registered before the mark: a stop that follows READY=1 at once
        // still runs it.
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            Process started = child;
            if (started != null) {
                started.destroy();
                String result = "no";
                try {
                    if (started.waitFor(10, TimeUnit.SECONDS)) result = String.valueOf(started.exitValue());
                } catch (InterruptedException e) {
                    result = "interrupted";
                }
                System.out.println("child.destroyed=" + result);
            }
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
        if (mode.equals("server")) {
            Thread server = new Thread(() -> {
                try {
                    released.await();
                } catch (InterruptedException e) {
                    return;
                }
                System.out.println("server.released");
                System.out.flush();
            }, "server");
            server.start();
            System.out.println("main.returned");
            System.out.flush();
            startChild();
            return;
        }
        startChild();
        released.await();
        System.out.println("main.released");
        System.out.flush();
    }

    private static void startChild() throws Exception {
        String pidFile = System.getenv("KVTEST_CHILD");
        if (pidFile == null) return;
        child = new ProcessBuilder("sleep", "600").start();
        Files.write(Paths.get(pidFile + ".tmp"), String.valueOf(child.pid()).getBytes());
        Files.move(Paths.get(pidFile + ".tmp"), Paths.get(pidFile));
    }
}
