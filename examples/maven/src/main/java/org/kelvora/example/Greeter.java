package org.kelvora.example;

import java.io.File;

import org.apache.commons.lang3.StringUtils;
import org.apache.commons.lang3.text.WordUtils;

/** Greets each argument, capitalized and centred with commons-lang3. */
public final class Greeter {
    private Greeter() {
    }

    @SuppressWarnings("deprecation")
    public static void main(String[] args) {
        String style = System.getProperty("greeter.style", "plain");
        String names = args.length == 0 ? "world" : String.join(" ", args);
        String greeting = "Hello, " + ("title".equals(style) ? WordUtils.capitalizeFully(names) : names) + "!";
        System.out.println(StringUtils.center(greeting, greeting.length() + 4, '*'));
        String from = StringUtils.class.getProtectionDomain().getCodeSource().getLocation().getPath();
        System.out.println("commons-lang3 from " + new File(from).getPath());
    }
}
