package com.example.hello;

import java.io.File;

/** The sample application: shows what the launcher handed to it. */
public final class Hello {
    private Hello() {}

    public static void main(String[] args) {
        System.out.println("Hello from a Java application started by Kelvora.");
        System.out.println("Arguments (" + args.length + "):");
        for (int i = 0; i < args.length; i++) {
            System.out.println("  [" + i + "] " + args[i]);
        }
        System.out.println("Launcher properties:");
        String[] names = {
            "user.dir", "kelvora.exe.path", "kelvora.extract.path",
            "kelvora.csidl.appdata", "kelvora.csidl.local.appdata", "kelvora.csidl.personal",
        };
        for (String name : names) {
            String value = System.getProperty(name);
            System.out.println("  " + name + " = " + (value == null ? "(not set)" : value));
        }
        System.out.println("Class path:");
        for (String entry : System.getProperty("java.class.path", "").split(File.pathSeparator)) {
            System.out.println("  " + entry);
        }
        System.out.println("Java " + System.getProperty("java.version") + " on "
                + System.getProperty("os.name"));
    }
}
