package kvtest;

import java.awt.HeadlessException;
import java.awt.SplashScreen;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;

/**
 * What the application sees of the splash screen. args[0] is a control
 * folder: main writes "main" there ("shown WxH URL", "none" or
 * "headless"); with a splash, it closes it once a file "close" appears and
 * writes "closed"; it ends once a file "stop" appears.
 */
public final class SplashApp {
    public static void main(String[] args) throws Exception {
        Path control = Paths.get(args[0]);
        SplashScreen splash = null;
        String state;
        try {
            splash = SplashScreen.getSplashScreen();
            state = splash == null ? "none"
                                   : "shown " + splash.getSize().width + "x" + splash.getSize().height + " "
                                           + splash.getImageURL();
        } catch (HeadlessException e) {
            state = "headless";
        }
        // Written whole under another name first: the test reads it as soon as it is there.
        Files.write(control.resolve("main.part"), state.getBytes(StandardCharsets.UTF_8));
        Files.move(control.resolve("main.part"), control.resolve("main"), StandardCopyOption.ATOMIC_MOVE);
        if (splash != null) {
            while (!Files.exists(control.resolve("close"))) Thread.sleep(20);
            splash.close();
            Files.write(control.resolve("closed"), new byte[0]);
        }
        while (!Files.exists(control.resolve("stop"))) Thread.sleep(20);
    }
}
