package kvtest;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeSet;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The test application of the real-Java suite. What it does is chosen by the
 * environment variable KVTEST_MODE (default "report"); it answers in
 * "key=value" lines whose values are escaped (every character outside
 * printable ASCII, and the backslash, as \\uXXXX), so the tests compare plain
 * ASCII whatever the platform's encoding.
 */
public final class Probe {
    private Probe() {}

    private static final String[] PROPERTIES = {
        "user.dir", "kelvora.exe.path", "kelvora.extract.path", "kelvora.csidl.appdata",
        "kelvora.csidl.local.appdata", "kelvora.csidl.personal", "kelvora.service.name",
        "kelvora.service.description", "kelvora.service.starttype", "java.class.path", "kvtest.option",
    };

    private static final AtomicInteger CALLS = new AtomicInteger();
    private static final CountDownLatch STOPPED = new CountDownLatch(1);

    public static void main(String[] args) throws Exception {
        String mode = env("KVTEST_MODE", "report");
        if (mode.startsWith("exit:")) {
            System.out.println("exiting");
            System.out.flush();
            System.exit(Integer.parseInt(mode.substring(5)));
            System.out.println("after exit");
            return;
        }
        switch (mode) {
            case "report": report(args); break;
            case "streams": streams(); break;
            case "thread": thread(); break;
            case "throw": throw new IllegalStateException("boom from main");
            case "stop-exit": stopByExit(); break;
            case "stop-invoke": stopInvocation(args); break;
            case "hold": hold(); break;
            case "recurse": recurse(); break;
            case "late-load": lateLoad(); break;
            case "depth": depth(); break;
            case "dirs": directories(); break;
            case "sharing": sharing(); break;
            case "orphans": orphans(); break;
            case "signals": signals(); break;
            case "count-int": countInterrupts(); break;
            default: throw new IllegalArgumentException("unknown KVTEST_MODE " + mode);
        }
    }

    private static String env(String name, String otherwise) {
        String value = System.getenv(name);
        return value == null || value.isEmpty() ? otherwise : value;
    }

    static String escape(String text) {
        StringBuilder out = new StringBuilder();
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (c >= 0x20 && c < 0x7f && c != '\\') {
                out.append(c);
            } else {
                out.append(String.format("\\u%04x", (int) c));
            }
        }
        return out.toString();
    }

    private static void line(String key, String value) {
        System.out.println(key + "=" + escape(value));
    }

    /**
     * What the VM was given for class-data sharing and which archives it has
     * mapped: "vm.sharing=<option>" per option, "mapped=<path>" per archive or cache
     * file in /proc/self/maps (the base archive of the runtime too), then
     * "sharing done".
     */
    private static void sharing() throws IOException {
        for (String option : java.lang.management.ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            if (option.contains("SharedArchiveFile") || option.contains("ArchiveClassesAtExit")
                    || option.contains("DumpLoadedClassList") || option.startsWith("-XX:AOT")
                    || option.startsWith("-Xlog") || option.startsWith("-Xshare")) {
                line("vm.sharing", option);
            }
        }
        TreeSet<String> mapped = new TreeSet<>();
        for (String entry : Files.readAllLines(Paths.get("/proc/self/maps"))) {
            int at = entry.indexOf('/');
            if (at >= 0 && (entry.endsWith(".jsa") || entry.endsWith(".aot"))) {
                mapped.add(entry.substring(at));
            }
        }
        for (String path : mapped) {
            line("mapped", path);
        }
        System.out.println("sharing done");
    }

    /**
     * Leaves orphans and waits for children of its own meanwhile: three
     * "sleep 0.3" whose shell ends at once, then shells that end with 0, 3,
     * 42 and by SIGTERM ("child.N=" what waitFor gave), the second one
     * waited for while the orphans end. Then, once no "sleep" is left or
     * after 5 s, "orphans.gone" and "zombies=" the names of the processes in
     * state Z that /proc lists.
     */
    private static void orphans() throws Exception {
        for (int i = 0; i < 3; i++) {
            quiet(new ProcessBuilder("sh", "-c", "sleep 0.3 &")).start().waitFor();
        }
        String[] scripts = {"exit 0", "sleep 0.6; exit 3", "exit 42", "kill -TERM $$"};
        for (int i = 0; i < scripts.length; i++) {
            int status = quiet(new ProcessBuilder("sh", "-c", scripts[i])).start().waitFor();
            line("child." + i, Integer.toString(status));
        }
        // Forty that end together, each leaving an orphan that ends with it.
        List<Process> together = new ArrayList<>();
        for (int i = 0; i < 40; i++) {
            together.add(quiet(new ProcessBuilder("sh", "-c", "sleep 0.5 & sleep 0.5; exit " + (i + 1))).start());
        }
        List<String> wrong = new ArrayList<>();
        for (int i = 0; i < together.size(); i++) {
            int status = together.get(i).waitFor();
            if (status != i + 1) {
                wrong.add((i + 1) + ":" + status);
            }
        }
        line("together.wrong", String.join(",", wrong));
        boolean gone = false;
        List<String> zombies = new ArrayList<>();
        for (int i = 0; i < 100 && !gone; i++) {
            sleep(50);
            gone = true;
            zombies.clear();
            for (String[] process : processes()) {
                if (process[0].equals("sleep")) {
                    gone = false;
                }
                if (process[1].equals("Z")) {
                    zombies.add(process[0]);
                }
            }
        }
        line("orphans.gone", Boolean.toString(gone));
        line("zombies", String.join(",", zombies));
        System.out.flush();
    }

    private static ProcessBuilder quiet(ProcessBuilder builder) {
        return builder.redirectOutput(ProcessBuilder.Redirect.DISCARD)
                .redirectError(ProcessBuilder.Redirect.DISCARD);
    }

    /** {name, state} of every process /proc lists. */
    private static List<String[]> processes() {
        List<String[]> found = new ArrayList<>();
        File[] entries = new File("/proc").listFiles();
        for (File entry : entries == null ? new File[0] : entries) {
            if (!entry.getName().matches("[0-9]+")) {
                continue;
            }
            try {
                String stat = new String(Files.readAllBytes(entry.toPath().resolve("stat")), "UTF-8");
                int open = stat.indexOf('(');
                int close = stat.lastIndexOf(')');
                found.add(new String[] {stat.substring(open + 1, close), stat.substring(close + 2, close + 3)});
            } catch (IOException | RuntimeException e) {
                // a process that ended meanwhile
            }
        }
        return found;
    }

    /**
     * The signal state the launcher gave the process: "sig.blk" (the first
     * thread's mask), "sig.ign" and "sig.cgt" from /proc/self/status.
     */
    private static void signals() throws IOException {
        for (String entry : Files.readAllLines(Paths.get("/proc/self/status"))) {
            for (String key : new String[] {"SigBlk", "SigIgn", "SigCgt"}) {
                if (entry.startsWith(key + ":")) {
                    line("sig." + key.substring(3).toLowerCase(), entry.substring(key.length() + 1).trim());
                }
            }
        }
        System.out.flush();
    }

    /**
     * Counts the SIGINTs that reach the VM (a handler of its own instead of
     * the shutdown): creates KVTEST_READY, waits for the first, then half a
     * second for any more, and prints "int.count".
     */
    private static void countInterrupts() throws Exception {
        AtomicInteger count = new AtomicInteger();
        // sun.misc.Signal.handle(new Signal("INT"), s -> count.incrementAndGet()), reached
        // by reflection (javac warns about the class whatever the options).
        Class<?> signal = Class.forName("sun.misc.Signal");
        Class<?> handler = Class.forName("sun.misc.SignalHandler");
        Object counter = java.lang.reflect.Proxy.newProxyInstance(handler.getClassLoader(), new Class<?>[] {handler},
                (proxy, method, arguments) -> {
                    switch (method.getName()) {
                        case "handle": count.incrementAndGet(); return null;
                        case "hashCode": return System.identityHashCode(proxy);
                        case "equals": return proxy == arguments[0];
                        default: return "interrupt counter";
                    }
                });
        signal.getMethod("handle", signal, handler).invoke(null, signal.getConstructor(String.class).newInstance("INT"), counter);
        ready();
        for (int i = 0; i < 1200 && count.get() == 0; i++) {
            sleep(50);
        }
        sleep(500);
        line("int.count", Integer.toString(count.get()));
        System.out.flush();
    }

    /** Arguments, properties, the environment's PATH and the classes it can load. */
    private static void report(String[] args) {
        line("main.thread", Thread.currentThread().getName());
        line("args.count", Integer.toString(args.length));
        for (int i = 0; i < args.length; i++) {
            line("arg." + i, args[i]);
        }
        for (String name : PROPERTIES) {
            String value = System.getProperty(name);
            if (value == null) {
                System.out.println("unset." + name);
            } else {
                line("prop." + name, value);
            }
        }
        line("env.PATH", env("PATH", ""));
        for (String name : env("KVTEST_LOAD", "").split(",")) {
            if (name.isEmpty()) {
                continue;
            }
            String answer;
            try {
                Class<?> c = Class.forName(name);
                answer = (String) c.getMethod("name").invoke(null);
            } catch (ClassNotFoundException e) {
                answer = "missing";
            } catch (ReflectiveOperationException e) {
                answer = "broken " + e;
            }
            line("load." + name, answer);
        }
        System.err.println("probe stderr");
        System.out.flush();
        System.err.flush();
    }

    /**
     * How the application sees its current directory: the property, the
     * absolute forms java.io and java.nio give a relative name, and the file
     * of that name read once by its relative name (the operating system's
     * current directory) and once by its absolute form (the VM's user.dir).
     */
    private static void directories() {
        String name = "kvtest-marker.txt";
        line("prop.user.dir", System.getProperty("user.dir"));
        line("prop.java.class.path", System.getProperty("java.class.path"));
        line("file.absolute", new File(name).getAbsolutePath());
        line("path.absolute", Paths.get(name).toAbsolutePath().toString());
        line("read.relative", read(Paths.get(name)));
        line("read.absolute", read(Paths.get(new File(name).getAbsolutePath())));
        System.out.flush();
    }

    private static String read(Path path) {
        try {
            return new String(Files.readAllBytes(path), "UTF-8");
        } catch (IOException e) {
            return "unreadable " + e.getClass().getSimpleName();
        }
    }

    /**
     * Writes to both streams in turn, then tells how often each log named in
     * KVTEST_LOGS is open in this process. The last text has no line end and
     * is not flushed: it must reach the file all the same.
     */
    private static void streams() throws IOException {
        System.out.print("out-1\n");
        System.out.flush();
        System.err.print("err-1\n");
        System.err.flush();
        System.out.print("out-2\n");
        System.out.flush();
        System.err.print("err-2\n");
        System.err.flush();
        for (String name : env("KVTEST_LOGS", "").split(",")) {
            if (name.isEmpty()) {
                continue;
            }
            int open = 0;
            File[] fds = new File("/proc/self/fd").listFiles();
            for (File fd : fds == null ? new File[0] : fds) {
                try {
                    Path target = Files.readSymbolicLink(fd.toPath());
                    if (target.getFileName() != null && target.getFileName().toString().equals(name)) {
                        open++;
                    }
                } catch (IOException | UnsupportedOperationException e) {
                    // a descriptor that closed meanwhile
                }
            }
            System.out.print("open." + name + "=" + open + "\n");
        }
        System.out.flush();
        System.out.print("tail-without-line-end");
    }

    /** main returns at once; a non-daemon thread ends later, a daemon thread never. */
    private static void thread() {
        Thread worker = new Thread(() -> {
            sleep(1500);
            System.out.println("worker done");
            System.out.flush();
        }, "kvtest-worker");
        Thread idler = new Thread(() -> sleep(3_600_000), "kvtest-daemon");
        idler.setDaemon(true);
        idler.start();
        worker.start();
        System.out.println("main returns");
        System.out.flush();
    }

    private static void sleep(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static void ready() throws IOException {
        String path = System.getenv("KVTEST_READY");
        if (path != null) {
            Files.write(Paths.get(path), new byte[0]);
        }
    }

    /** Waits in main until the process is ended by System.exit from outside. */
    private static void stopByExit() throws IOException {
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            TreeSet<String> names = new TreeSet<>();
            for (Thread t : Thread.getAllStackTraces().keySet()) {
                names.add(t.getName());
            }
            line("hook.threads", String.join("|", names));
            System.out.flush();
        }));
        ready();
        System.out.println("main waiting");
        System.out.flush();
        sleep(120_000);
        System.out.println("main timed out");
    }

    /** The first call waits for the second (the stop invocation), which releases it. */
    private static void stopInvocation(String[] args) throws Exception {
        if (CALLS.incrementAndGet() == 1) {
            ready();
            System.out.println("main waiting");
            System.out.flush();
            boolean released = STOPPED.await(120, TimeUnit.SECONDS);
            line("main.released", Boolean.toString(released));
            System.out.flush();
            return;
        }
        List<String> escaped = new ArrayList<>();
        for (String a : args) {
            escaped.add("[" + escape(a) + "]");
        }
        line("stop.thread", Thread.currentThread().getName());
        System.out.println("stop.args=" + String.join("", escaped));
        System.out.flush();
        STOPPED.countDown();
    }

    /** Holds the run until the file named by KVTEST_RELEASE exists. */
    private static void hold() throws IOException {
        ready();
        String release = env("KVTEST_RELEASE", "");
        for (int i = 0; i < 1200 && !new File(release).exists(); i++) {
            sleep(50);
        }
        System.out.println("released");
        System.out.flush();
    }

    /**
     * main returns at once; a non-daemon thread waits KVTEST_DELAY ms, then
     * loads the classes named in KVTEST_LOAD for the first time.
     */
    private static void lateLoad() {
        long delay = Long.parseLong(env("KVTEST_DELAY", "0"));
        Thread late = new Thread(() -> {
            sleep(delay);
            for (String name : env("KVTEST_LOAD", "").split(",")) {
                if (name.isEmpty()) {
                    continue;
                }
                String answer;
                try {
                    answer = (String) Class.forName(name).getMethod("name").invoke(null);
                } catch (ReflectiveOperationException | LinkageError e) {
                    answer = "failed " + e;
                }
                line("late.load." + name, answer);
            }
            System.out.flush();
        }, "kvtest-late");
        late.start();
        System.out.println("main returns");
        System.out.flush();
    }

    private static int measured;

    private static void descend(int n) {
        measured = n;
        descend(n + 1);
    }

    private static int measureDepth() {
        measured = 0;
        try {
            descend(0);
        } catch (StackOverflowError e) {
            // the depth reached is the answer
        }
        return measured;
    }

    /** How deep main's own thread can recurse, and a thread the VM starts with its default stack. */
    private static void depth() throws InterruptedException {
        int onMain = measureDepth();
        int[] onThread = new int[1];
        Thread t = new Thread(() -> onThread[0] = measureDepth(), "kvtest-depth");
        t.start();
        t.join();
        System.out.println("depth.main=" + onMain);
        System.out.println("depth.thread=" + onThread[0]);
        System.out.flush();
    }

    private static int depth(int n) {
        return n == Integer.MAX_VALUE ? n : depth(n + 1) + 1;
    }

    /** Deep recursion on the launcher's thread must end in a StackOverflowError, not a crash. */
    private static void recurse() {
        try {
            System.out.println("depth " + depth(0));
        } catch (StackOverflowError e) {
            System.out.println("recurse.caught");
        }
        System.out.flush();
    }
}
