package kvtest.manifestapp;

import java.lang.reflect.Field;

/**
 * An application that relies on its jar's manifest as `java -jar` reads it:
 * the main class, a library from Class-Path and an Add-Opens for reflection
 * into java.lang.
 */
public final class App {
    private App() {}

    public static void main(String[] args) throws Exception {
        System.out.println("library " + kvtest.liba.LibA.name());
        Field value = String.class.getDeclaredField("value");
        value.setAccessible(true);  // InaccessibleObjectException without the opens
        System.out.println("opened java.lang " + (value.get("x") != null));
        System.out.println("arguments " + args.length);
        System.err.println("to standard error");
    }
}
