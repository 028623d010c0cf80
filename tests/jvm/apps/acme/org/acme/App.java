package org.acme;

/** The application the README's examples pack. */
public final class App {
    private App() {}

    public static void main(String[] args) {
        System.out.println("Hello from Acme: " + String.join(" ", args));
    }
}
