package org.kelvora;

import java.util.ArrayDeque;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * The later starts of a Kelvora launcher that forwards its arguments
 * (settings multiple-instances 0 and forward-arguments 1): when the
 * application is already running, a second start hands its working
 * directory and arguments to the running instance and ends. They arrive
 * here.
 *
 * <pre>
 * Instance.onArguments((directory, arguments) -&gt; openDocuments(directory, arguments));
 * </pre>
 *
 * Starts that arrive before a listener is set are kept and handed to it, in
 * the order they came, when it is set (on the thread that sets it). Later
 * ones are handed to it on the launcher's listener thread, one start at a
 * time. A listener that throws is reported like an uncaught exception and
 * the next start is still delivered.
 */
public final class Instance {

    /** Receives the working directory and the arguments of a later start. */
    @FunctionalInterface
    public interface ArgumentsListener {
        void onArguments(String workingDirectory, List<String> arguments);
    }

    private static final Object LOCK = new Object();
    private static final ArrayDeque<Object[]> KEPT = new ArrayDeque<>();
    private static ArgumentsListener listener;

    private Instance() {}

    /**
     * Sets the listener (null: later starts are kept again) and hands it the
     * starts that arrived before.
     */
    public static void onArguments(ArgumentsListener newListener) {
        synchronized (LOCK) {
            listener = newListener;
            while (listener != null && !KEPT.isEmpty()) {
                Object[] start = KEPT.removeFirst();
                call(listener, (String) start[0], (String[]) start[1]);
            }
        }
    }

    /** Called by the launcher for each later start. */
    private static void deliver(String workingDirectory, String[] arguments) {
        synchronized (LOCK) {
            if (listener == null) {
                KEPT.addLast(new Object[] {workingDirectory, arguments.clone()});
                return;
            }
            call(listener, workingDirectory, arguments);
        }
    }

    private static void call(ArgumentsListener target, String workingDirectory, String[] arguments) {
        try {
            target.onArguments(workingDirectory, Collections.unmodifiableList(Arrays.asList(arguments.clone())));
        } catch (RuntimeException | Error e) {
            Thread current = Thread.currentThread();
            Thread.UncaughtExceptionHandler handler = current.getUncaughtExceptionHandler();
            if (handler != null) handler.uncaughtException(current, e);
            else e.printStackTrace();
        }
    }
}
