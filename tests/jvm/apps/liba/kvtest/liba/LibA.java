package kvtest.liba;

/** A library class the probe looks up to see which jars reached the class path. */
public final class LibA {
    private LibA() {}

    public static String name() {
        return "liba";
    }
}
