package kvtest.libb;

/** A library class the probe looks up to see which jars reached the class path. */
public final class LibB {
    private LibB() {}

    public static String name() {
        return "libb";
    }
}
