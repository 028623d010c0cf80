package kvtest;

/** A class whose only "main" has the wrong signature. */
public final class NoMain {
    private NoMain() {}

    public static void main() {
        System.out.println("never called");
    }
}
