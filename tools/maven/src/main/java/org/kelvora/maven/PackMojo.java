package org.kelvora.maven;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.jar.JarFile;
import java.util.jar.Manifest;

import org.apache.maven.artifact.Artifact;
import org.apache.maven.plugin.AbstractMojo;
import org.apache.maven.plugin.MojoExecutionException;
import org.apache.maven.plugin.MojoFailureException;
import org.apache.maven.plugins.annotations.LifecyclePhase;
import org.apache.maven.plugins.annotations.Mojo;
import org.apache.maven.plugins.annotations.Parameter;
import org.apache.maven.plugins.annotations.ResolutionScope;
import org.apache.maven.project.MavenProject;

/**
 * Writes a Kelvora launcher for each target: the project's jar as the main jar, its runtime
 * dependencies embedded or copied into {@code lib/} beside the launchers. The launchers are
 * written by {@code kelvora-pack}, run as a process; every parameter that configures the launcher
 * is named as the {@code kelvora-pack build} option it becomes.
 */
@Mojo(name = "pack", defaultPhase = LifecyclePhase.PACKAGE, threadSafe = true,
        requiresDependencyResolution = ResolutionScope.RUNTIME)
public class PackMojo extends AbstractMojo {

    @Parameter(defaultValue = "${project}", readonly = true, required = true)
    private MavenProject project;

    /** Skips the goal. */
    @Parameter(property = "kelvora.skip", defaultValue = "false")
    private boolean skip;

    /** The kelvora-pack executable; else the KELVORA_PACK environment variable, else PATH. */
    @Parameter(property = "kelvora.pack")
    private File kelvoraPack;

    /** The launchers to write: any of win32, win64, linux. */
    @Parameter
    private List<String> targets;

    /** The folder the launchers (and lib/) are written to. */
    @Parameter(defaultValue = "${project.build.directory}/kelvora", required = true)
    private File outputDirectory;

    /** The launchers' base name: NAME (linux), NAME.exe, or NAME-win32.exe and NAME-win64.exe. */
    @Parameter(defaultValue = "${project.artifactId}", required = true)
    private String launcherName;

    /** The main jar; by default the jar this project builds. */
    @Parameter
    private File mainJar;

    /** Embeds the runtime dependencies; false copies them into lib/ beside the launchers. */
    @Parameter(defaultValue = "true")
    private boolean embedDependencies;

    /** A kelvora-pack configuration file (TOML or INI); the parameters below override its keys. */
    @Parameter
    private File configFile;

    /** --main-class: the main class, when the main jar's manifest names none or another. */
    @Parameter
    private String mainClass;

    /** --class-path: entries added after those of the dependencies in lib/. */
    @Parameter
    private String classPath;

    /** --jvm-options. */
    @Parameter
    private String jvmOptions;

    /** --app-options: arguments used when none are given. */
    @Parameter
    private String appOptions;

    /** --static-options: arguments always passed first. */
    @Parameter
    private String staticOptions;

    /** --search-order: the runtime search methods. */
    @Parameter
    private String searchOrder;

    /** --jvm-path: candidate runtime libraries relative to the launcher. */
    @Parameter
    private String jvmPath;

    /** --min-java-feature. */
    @Parameter
    private Integer minJavaFeature;

    /** --max-java-feature. */
    @Parameter
    private Integer maxJavaFeature;

    /** --extract-location. */
    @Parameter
    private Integer extractLocation;

    /** --class-data-sharing: auto or off. */
    @Parameter
    private String classDataSharing;

    /** --service-name. */
    @Parameter
    private String serviceName;

    /** --service-description. */
    @Parameter
    private String serviceDescription;

    /** --service-account: the account the service runs as (Windows targets). */
    @Parameter
    private String serviceAccount;

    /** --service-password-env: the variable holding a named account's password at installation. */
    @Parameter
    private String servicePasswordEnv;

    /** --service-failure-codes: a failed run ends the service with the Java status as its code. */
    @Parameter
    private Boolean serviceFailureCodes;

    /** --service-recovery: failure actions, e.g. restart:10;restart:60;none. */
    @Parameter
    private String serviceRecovery;

    /** --service-recovery-reset: seconds after which the failure count starts again. */
    @Parameter
    private Integer serviceRecoveryReset;

    /** --service-recovery-on-exit: the failure actions also follow a failure code. */
    @Parameter
    private Boolean serviceRecoveryOnExit;

    /** --service-delayed-start: delayed automatic start. */
    @Parameter
    private Boolean serviceDelayedStart;

    /** --icon (Windows targets). */
    @Parameter
    private File icon;

    /** --file-version (Windows targets); by default the project's version, without its qualifier. */
    @Parameter
    private String fileVersion;

    /** --product-version (Windows targets). */
    @Parameter
    private String productVersion;

    /** --company (Windows targets); by default the project's organization name. */
    @Parameter
    private String company;

    /** --product-name (Windows targets); by default the project's name. */
    @Parameter
    private String productName;

    /** --file-description (Windows targets). */
    @Parameter
    private String fileDescription;

    /** --copyright (Windows targets). */
    @Parameter
    private String copyright;

    /** --internal-name (Windows targets). */
    @Parameter
    private String internalName;

    /** --original-filename (Windows targets). */
    @Parameter
    private String originalFilename;

    /** --manifest (Windows targets). */
    @Parameter
    private File manifest;

    /** --execution-level (Windows targets). */
    @Parameter
    private String executionLevel;
    /** --sign-pkcs12: sign the Windows launchers, images and packages with this PKCS#12 file's key. */
    @Parameter
    private File signPkcs12;
    /** --sign-password-env: the environment variable holding the PKCS#12 password (never the password). */
    @Parameter
    private String signPasswordEnv;
    /** --sign-pkcs11-module: the PKCS#11 library of the token holding the key. */
    @Parameter
    private String signPkcs11Module;
    /** --sign-key: the key's PKCS#11 URI. */
    @Parameter
    private String signKey;
    /** --sign-pin-env: the environment variable holding the token's PIN. */
    @Parameter
    private String signPinEnv;
    /** --sign-cert: the token key's certificate chain (PEM). */
    @Parameter
    private File signCert;
    /** --timestamp: RFC 3161 timestamp servers, tried in order. */
    @Parameter
    private List<String> timestamps;
    /** --sign-description: the signature's description. */
    @Parameter
    private String signDescription;
    /** --sign-url: the signature's link. */
    @Parameter
    private String signUrl;
    /**
     * --sbom: a CycloneDX 1.6 bill of materials beside each launcher, image and package written
     * (NAME.cdx.json; packages install theirs too).
     */
    @Parameter(defaultValue = "false")
    private boolean sbom;

    /**
     * Also writes a Windows Installer package of each Windows launcher ({@code kelvora-pack msi}):
     * NAME.msi beside NAME.exe. Dependencies in lib/ are installed with it.
     */
    @Parameter(defaultValue = "false")
    private boolean msi;

    /** msi --add: more files or folders to install, FILE|DIR[=DEST]. */
    @Parameter
    private List<String> msiAdd;

    /** msi --service: the package installs the launcher as its service (needs serviceName). */
    @Parameter(defaultValue = "false")
    private boolean msiService;

    /** msi --start-service: and starts it at the end of the install. */
    @Parameter(defaultValue = "false")
    private boolean msiStartService;

    /** msi --version: major.minor.build; by default the launcher's product version. */
    @Parameter
    private String msiVersion;

    /** msi --upgrade-code: the GUID every version shares; by default derived from the product name. */
    @Parameter
    private String msiUpgradeCode;

    /**
     * msi --file-association: file types the installed launcher opens, EXT[=DESCRIPTION] each
     * ({@code <fileAssociation>acme=Acme order</fileAssociation>}).
     */
    @Parameter
    private List<String> fileAssociations;

    /** msi --desktop-shortcut: a desktop shortcut beside the Start Menu one. */
    @Parameter(defaultValue = "false")
    private boolean desktopShortcut;

    /**
     * msi --per-user: the package installs for the user who runs it, without elevation, into
     * %LOCALAPPDATA%\Programs; not with msiService.
     */
    @Parameter(defaultValue = "false")
    private boolean perUser;

    /**
     * Also writes a Debian package of the Linux launcher ({@code kelvora-pack deb}): NAME.deb beside
     * it (of an image: the folder's name and .deb). Dependencies in lib/ are installed with it.
     */
    @Parameter(defaultValue = "false")
    private boolean deb;

    /** deb --maintainer: "Name &lt;address&gt;", required with {@code <deb>}. */
    @Parameter
    private String debMaintainer;

    /** deb --version: [epoch:]upstream[-revision]; by default the project's version. */
    @Parameter(defaultValue = "${project.version}")
    private String debVersion;

    /** deb --name: the package's name; by default the launcher's file name. */
    @Parameter
    private String debName;

    /** deb --description: one line; by default the service description, else one naming the package. */
    @Parameter
    private String debDescription;

    /** deb --section (default misc). */
    @Parameter
    private String debSection;

    /** deb --depends: more packages the application needs, "libfoo (&gt;= 1.2) | libbar" each. */
    @Parameter
    private List<String> debDepends;

    /** deb --prefix: where the files go (default /opt/NAME). */
    @Parameter
    private String debPrefix;

    /** deb --desktop: a desktop entry; deb --icon: its square PNG icon. */
    @Parameter(defaultValue = "false")
    private boolean debDesktop;

    @Parameter
    private File debIcon;

    /** Also writes an OCI container image of the Linux image: see {@link OciImage}. Needs {@code <image>}. */
    @Parameter
    private OciImage oci;

    /** Also writes an rpm package of the Linux launcher or image: see {@link RpmPackage}. */
    @Parameter
    private RpmPackage rpm;

    /**
     * Writes an application image per target instead of a bare launcher ({@code kelvora-pack image}):
     * the folder NAME (NAME-TARGET for several targets) with the launcher, the jars and a private
     * runtime in runtime/, from {@code <runtime>} or {@code <jlink>}. With {@code <msi>} the package
     * installs the whole folder.
     */
    @Parameter(defaultValue = "false")
    private boolean image;

    /** image --runtime: a runtime or JDK folder (of the target's platform) copied into the image. */
    @Parameter
    private File runtime;

    /** image --jlink: links the image's runtime from the modules the application needs. */
    @Parameter(defaultValue = "false")
    private boolean jlink;

    /** image --jmods: the target platform's jmods for {@code <jlink>} (a Windows JDK's for Windows targets). */
    @Parameter
    private File jmods;

    /** image --add-modules: modules linked beside those jdeps finds, comma-separated. */
    @Parameter
    private String addModules;

    /** image --runtime-only: the launcher never uses an installed runtime. */
    @Parameter(defaultValue = "false")
    private boolean runtimeOnly;

    /**
     * image --train: the application's arguments for one run at build time whose class-data archive
     * (Java 25: ahead-of-time cache) the Linux image keeps, each in a {@code <argument>}; an empty
     * {@code <train/>} trains with no arguments. Needs {@code <embedDependencies>false</embedDependencies>}.
     * Windows images are not trained (they cannot run here): their launchers make the per-user archive
     * on the first run.
     */
    @Parameter
    private List<String> train;

    /**
     * image --train-script: a file of training runs, the application's arguments of each on a line of its own
     * ({@code "..."} keeps spaces, {@code #} starts a comment line); the trained archive holds the classes of
     * all runs. Instead of {@code <train>}; the same needs.
     */
    @Parameter
    private File trainScript;

    /** image --train-timeout: each training run's time limit in seconds (kelvora-pack's default: 300). */
    @Parameter
    private Integer trainTimeout;

    /** Seconds since 1970 or an ISO-8601 time: SOURCE_DATE_EPOCH for reproducible launchers. */
    @Parameter(defaultValue = "${project.build.outputTimestamp}")
    private String outputTimestamp;

    @Override
    public void execute() throws MojoExecutionException, MojoFailureException {
        if (skip) {
            getLog().info("kelvora: skipped");
            return;
        }
        // Everything that can be checked here is, before kelvora-pack runs.
        List<LauncherTarget> chosen = LauncherTarget.parseAll(targets);
        File jar = projectJar();
        if (configFile == null && isBlank(mainClass) && manifestMainClass(jar) == null) {
            throw new MojoFailureException("kelvora: no main class: " + jar.getName()
                    + " has no Main-Class in its manifest and no <mainClass> is configured");
        }
        if (launcherName.isEmpty() || launcherName.contains("/") || launcherName.contains("\\")) {
            throw new MojoFailureException("kelvora: launcherName must be a file name: '" + launcherName + "'");
        }
        if (msi && chosen.stream().noneMatch(LauncherTarget::isWindows)) {
            throw new MojoFailureException("kelvora: <msi> packages a Windows launcher: list win32 or win64 in <targets>");
        }
        if (deb && !chosen.contains(LauncherTarget.LINUX)) {
            throw new MojoFailureException("kelvora: <deb> packages a Linux launcher: list linux in <targets>");
        }
        if (deb && isBlank(debMaintainer)) {
            throw new MojoFailureException("kelvora: <deb> needs <debMaintainer>Name &lt;address&gt;</debMaintainer>:"
                    + " Debian names who answers for a package");
        }
        if (rpm != null && !chosen.contains(LauncherTarget.LINUX)) {
            throw new MojoFailureException("kelvora: <rpm> packages a Linux launcher: list linux in <targets>");
        }
        if (rpm != null) rpm.check();
        if (oci != null && (!image || !chosen.contains(LauncherTarget.LINUX))) {
            throw new MojoFailureException("kelvora: <oci> makes a container image of a Linux image: give <image>true</image> and the linux target");
        }
        if ((debDesktop || debIcon != null) && !deb) {
            throw new MojoFailureException("kelvora: <debDesktop> and <debIcon> need <deb>true</deb>");
        }
        if ((msiService || msiStartService) && !msi) {
            throw new MojoFailureException("kelvora: <msiService> and <msiStartService> need <msi>true</msi>");
        }
        if ((desktopShortcut || perUser || (fileAssociations != null && !fileAssociations.isEmpty())) && !msi) {
            throw new MojoFailureException(
                    "kelvora: <fileAssociations>, <desktopShortcut> and <perUser> need <msi>true</msi>");
        }
        if (perUser && msiService) {
            throw new MojoFailureException("kelvora: <perUser> cannot be used with <msiService>: a service is installed"
                    + " for the whole machine, which needs an administrator");
        }
        if (msiStartService && !msiService) {
            throw new MojoFailureException("kelvora: <msiStartService> needs <msiService>true</msiService>");
        }
        checkImage();
        String tool = PackTool.find(kelvoraPack, System.getenv("KELVORA_PACK"), System.getenv("PATH"));
        String sourceDateEpoch = Timestamps.sourceDateEpoch(outputTimestamp);
        if (image) {
            writeImages(tool, sourceDateEpoch, chosen, jar);
            return;
        }

        if (!outputDirectory.isDirectory() && !outputDirectory.mkdirs()) {
            throw new MojoExecutionException("kelvora: cannot create " + outputDirectory);
        }
        Map<String, File> dependencies = dependencyFiles();
        List<String> common = commonArguments(jar, dependencies);
        for (LauncherTarget target : chosen) {
            File out = new File(outputDirectory, target.launcherFileName(launcherName, chosen));
            List<String> command = new ArrayList<>();
            command.add(tool);
            command.add("build");
            command.add("--target");
            command.add(target.id());
            command.add("-o");
            command.add(out.getPath());
            command.addAll(common);
            if (target.isWindows()) command.addAll(windowsIdentity());
            if (target.isWindows()) command.addAll(signing());
            addSbom(command, out.getPath());
            PackTool.run(command, sourceDateEpoch, getLog(), target.id());
            if (msi && target.isWindows()) {
                PackTool.run(msiCommand(tool, out, dependencies), sourceDateEpoch, getLog(), target.id() + " msi");
            }
            if (deb && target == LauncherTarget.LINUX) {
                List<String> debCommand = new ArrayList<>();
                debCommand.add(tool);
                debCommand.add("deb");
                add(debCommand, "--launcher", out.getPath());
                add(debCommand, "-o", out.getPath() + ".deb");
                if (!embedDependencies && !dependencies.isEmpty()) {
                    add(debCommand, "--add", new File(outputDirectory, "lib").getPath() + "=lib");
                }
                addDebOptions(debCommand);
                addSbom(debCommand, out.getPath() + ".deb");
                PackTool.run(debCommand, sourceDateEpoch, getLog(), target.id() + " deb");
            }
            if (rpm != null && target == LauncherTarget.LINUX) {
                List<String> rpmCommand = new ArrayList<>(List.of(tool, "rpm", "--launcher", out.getPath(), "-o", out.getPath() + ".rpm"));
                if (!embedDependencies && !dependencies.isEmpty()) {
                    add(rpmCommand, "--add", new File(outputDirectory, "lib").getPath() + "=lib");
                }
                rpm.addOptions(rpmCommand, project.getVersion());
                addSbom(rpmCommand, out.getPath() + ".rpm");
                PackTool.run(rpmCommand, sourceDateEpoch, getLog(), target.id() + " rpm");
            }
        }
    }

    /** The deb options every package takes from the parameters. */
    private void addDebOptions(List<String> command) {
        add(command, "--maintainer", debMaintainer);
        add(command, "--version", debVersion);
        add(command, "--name", debName);
        add(command, "--description", debDescription);
        add(command, "--section", debSection);
        if (debDepends != null) {
            for (String d : debDepends) add(command, "--depends", d);
        }
        add(command, "--prefix", debPrefix);
        if (debDesktop) command.add("--desktop");
        if (debIcon != null) add(command, "--icon", debIcon.getPath());
    }

    private void checkImage() throws MojoFailureException {
        if (train != null && trainScript != null) {
            throw new MojoFailureException("kelvora: give either <train> or <trainScript>");
        }
        final boolean trained = train != null || trainScript != null;
        if (!image && (trained || trainTimeout != null)) {
            throw new MojoFailureException("kelvora: <train>, <trainScript> and <trainTimeout> need <image>true</image>");
        }
        if (!image) {
            if (runtime != null || jlink || jmods != null || addModules != null || runtimeOnly) {
                throw new MojoFailureException(
                        "kelvora: <runtime>, <jlink>, <jmods>, <addModules> and <runtimeOnly> need <image>true</image>");
            }
            return;
        }
        if ((runtime == null) == !jlink) {
            throw new MojoFailureException("kelvora: <image> needs its runtime: <runtime>DIR</runtime> or <jlink>true</jlink>");
        }
        if (!isBlank(jvmPath)) {
            throw new MojoFailureException("kelvora: <jvmPath> is the image's own choice: leave it out with <image>");
        }
        if ((trained || trainTimeout != null) && embedDependencies) {
            throw new MojoFailureException("kelvora: <train> and <trainScript> need <embedDependencies>false</embedDependencies>"
                    + " (embedded jars are extracted per user)");
        }
    }

    /** kelvora-pack image per target, and msi --image of each Windows image when asked. */
    private void writeImages(String tool, String sourceDateEpoch, List<LauncherTarget> chosen, File jar)
            throws MojoExecutionException, MojoFailureException {
        if (!outputDirectory.isDirectory() && !outputDirectory.mkdirs()) {
            throw new MojoExecutionException("kelvora: cannot create " + outputDirectory);
        }
        Map<String, File> dependencies = dependencyFiles();
        for (LauncherTarget target : chosen) {
            File folder = new File(outputDirectory, chosen.size() == 1 ? launcherName : launcherName + "-" + target.id());
            List<String> command = new ArrayList<>();
            command.add(tool);
            command.add("image");
            add(command, "--target", target.id());
            add(command, "-o", folder.getPath());
            add(command, "--name", launcherName);
            if (runtime != null) add(command, "--runtime", runtime.getPath());
            if (jlink) command.add("--jlink");
            if (jmods != null) add(command, "--jmods", jmods.getPath());
            add(command, "--add-modules", addModules);
            if (runtimeOnly) command.add("--runtime-only");
            if (!embedDependencies) add(command, "--jars", "lib");
            if (configFile != null) add(command, "--config", configFile.getPath());
            add(command, "--main-jar", jar.getPath());
            add(command, "--main-class", mainClass);
            for (Map.Entry<String, File> d : dependencies.entrySet()) {
                add(command, "--embed", d.getValue().getPath() + "=" + d.getKey());
            }
            add(command, "--class-path", classPath);
            addRunSettings(command);
            if (target.isWindows()) command.addAll(windowsIdentity());
            if (target.isWindows()) command.addAll(signing());
            addSbom(command, folder.getPath());
            if ((train != null || trainScript != null) && target.isWindows()) {
                getLog().info("kelvora: the " + target.id()
                        + " image is not trained (it cannot run here); its launcher makes its archive on the first run");
            } else if (trainScript != null) {
                if (trainTimeout != null) add(command, "--train-timeout", trainTimeout.toString());
                add(command, "--train-script", trainScript.getPath());
            } else if (train != null) {
                if (trainTimeout != null) add(command, "--train-timeout", trainTimeout.toString());
                // Last: every argument after --train is the application's.
                command.add("--train");
                command.addAll(train);
            }
            PackTool.run(command, sourceDateEpoch, getLog(), target.id() + " image");
            if (msi && target.isWindows()) {
                List<String> imageMsi = new ArrayList<>();
                imageMsi.add(tool);
                imageMsi.add("msi");
                add(imageMsi, "--image", folder.getPath());
                add(imageMsi, "-o", folder.getPath() + ".msi");
                addMsiOptions(imageMsi);
                addSbom(imageMsi, folder.getPath() + ".msi");
                PackTool.run(imageMsi, sourceDateEpoch, getLog(), target.id() + " msi");
            }
            if (deb && target == LauncherTarget.LINUX) {
                List<String> imageDeb = new ArrayList<>();
                imageDeb.add(tool);
                imageDeb.add("deb");
                add(imageDeb, "--image", folder.getPath());
                add(imageDeb, "-o", folder.getPath() + ".deb");
                addDebOptions(imageDeb);
                addSbom(imageDeb, folder.getPath() + ".deb");
                PackTool.run(imageDeb, sourceDateEpoch, getLog(), target.id() + " deb");
            }
            if (oci != null && target == LauncherTarget.LINUX) {
                List<String> imageOci = new ArrayList<>(List.of(tool, "oci", "--image", folder.getPath(), "-o", folder.getPath() + ".tar"));
                oci.addOptions(imageOci, launcherName, project.getVersion());
                PackTool.run(imageOci, sourceDateEpoch, getLog(), target.id() + " oci");
            }
            if (rpm != null && target == LauncherTarget.LINUX) {
                List<String> imageRpm = new ArrayList<>(List.of(tool, "rpm", "--image", folder.getPath(), "-o", folder.getPath() + ".rpm"));
                rpm.addOptions(imageRpm, project.getVersion());
                addSbom(imageRpm, folder.getPath() + ".rpm");
                PackTool.run(imageRpm, sourceDateEpoch, getLog(), target.id() + " rpm");
            }
        }
    }

    /** kelvora-pack msi for the launcher `exe`: NAME.msi beside it. */
    private List<String> msiCommand(String tool, File exe, Map<String, File> dependencies) {
        String name = exe.getName();
        if (name.toLowerCase(java.util.Locale.ROOT).endsWith(".exe")) name = name.substring(0, name.length() - 4);
        List<String> command = new ArrayList<>();
        command.add(tool);
        command.add("msi");
        add(command, "--launcher", exe.getPath());
        add(command, "-o", new File(exe.getParentFile(), name + ".msi").getPath());
        addSbom(command, new File(exe.getParentFile(), name + ".msi").getPath());
        if (!embedDependencies && !dependencies.isEmpty()) {
            add(command, "--add", new File(outputDirectory, "lib").getPath() + "=lib");
        }
        addMsiOptions(command);
        return command;
    }

    /** The msi options every package takes from the parameters. */
    private void addMsiOptions(List<String> command) {
        if (msiAdd != null) {
            for (String a : msiAdd) add(command, "--add", a);
        }
        if (msiService) command.add("--service");
        if (msiStartService) command.add("--start-service");
        add(command, "--version", msiVersion);
        add(command, "--upgrade-code", msiUpgradeCode);
        if (fileAssociations != null) {
            for (String a : fileAssociations) add(command, "--file-association", a);
        }
        if (desktopShortcut) command.add("--desktop-shortcut");
        if (perUser) command.add("--per-user");
        command.addAll(signing());
    }

    /** The signing options of a Windows launcher, image or package (names of variables, never secrets). */
    private List<String> signing() {
        List<String> args = new ArrayList<>();
        if (signPkcs12 != null) add(args, "--sign-pkcs12", signPkcs12.getPath());
        add(args, "--sign-password-env", signPasswordEnv);
        add(args, "--sign-pkcs11-module", signPkcs11Module);
        add(args, "--sign-key", signKey);
        add(args, "--sign-pin-env", signPinEnv);
        if (signCert != null) add(args, "--sign-cert", signCert.getPath());
        if (timestamps != null) {
            for (String t : timestamps) add(args, "--timestamp", t);
        }
        add(args, "--sign-description", signDescription);
        add(args, "--sign-url", signUrl);
        return args;
    }

    /** --sbom ARTIFACT.cdx.json, with {@code <sbom>}. */
    private void addSbom(List<String> command, String artifact) {
        if (sbom) add(command, "--sbom", artifact + ".cdx.json");
    }

    /** The main jar: as configured, else the artifact the jar plugin made in this build. */
    private File projectJar() throws MojoFailureException {
        File jar = mainJar != null ? mainJar : project.getArtifact().getFile();
        if (jar == null || !jar.isFile()) {
            throw new MojoFailureException("kelvora: the project's jar is not built"
                    + (jar == null ? "" : " (" + jar + ")")
                    + ": run the pack goal in the package phase, after the jar is made, or set <mainJar>");
        }
        return jar;
    }

    private static String manifestMainClass(File jar) throws MojoExecutionException {
        try (JarFile file = new JarFile(jar)) {
            Manifest m = file.getManifest();
            if (m == null) return null;
            String value = m.getMainAttributes().getValue("Main-Class");
            return isBlank(value) ? null : value.trim();
        } catch (IOException e) {
            throw new MojoExecutionException("kelvora: cannot read " + jar + ": " + e.getMessage(), e);
        }
    }

    /**
     * The files of lib/ the last build wrote, one name a line: a build removes them before it copies
     * the dependencies of this one, so that an updated dependency never leaves its older version
     * behind (the MSI installs the whole folder); files put there by hand stay.
     */
    private static final String WRITTEN_LIST = ".kelvora-lib-files";

    private static void removeWrittenEarlier(File lib, File written) throws MojoExecutionException {
        if (!written.isFile()) return;
        try {
            for (String name : Files.readAllLines(written.toPath(), StandardCharsets.UTF_8)) {
                if (name.isEmpty() || name.equals(".") || name.equals("..") || name.contains("/")
                        || name.contains("\\")) {
                    continue;
                }
                Files.deleteIfExists(new File(lib, name).toPath());
            }
            Files.delete(written.toPath());
        } catch (IOException e) {
            throw new MojoExecutionException("kelvora: cannot remove the earlier files of " + lib + ": "
                    + e.getMessage(), e);
        }
    }

    /**
     * The runtime dependencies' files by the name they take in the launcher or in lib/: their
     * file names, or groupId-fileName where two share one.
     */
    private Map<String, File> dependencyFiles() {
        List<Artifact> artifacts = new ArrayList<>();
        for (Artifact a : project.getArtifacts()) {
            String scope = a.getScope();
            boolean runtime = scope == null || Artifact.SCOPE_COMPILE.equals(scope)
                    || Artifact.SCOPE_RUNTIME.equals(scope);
            if (runtime && a.getFile() != null && a.getFile().isFile()
                    && (a.getArtifactHandler() == null || a.getArtifactHandler().isAddedToClasspath())) {
                artifacts.add(a);
            }
        }
        Map<String, Integer> counts = new LinkedHashMap<>();
        for (Artifact a : artifacts) counts.merge(a.getFile().getName(), 1, Integer::sum);
        Map<String, File> files = new LinkedHashMap<>();
        for (Artifact a : artifacts) {
            String name = a.getFile().getName();
            if (counts.get(name) > 1) name = a.getGroupId() + "-" + name;
            files.put(name, a.getFile());
        }
        return files;
    }

    private List<String> commonArguments(File jar, Map<String, File> dependencies) throws MojoExecutionException {
        List<String> args = new ArrayList<>();
        if (configFile != null) add(args, "--config", configFile.getPath());
        add(args, "--main-jar", jar.getPath());
        add(args, "--main-class", mainClass);

        List<String> classPathEntries = new ArrayList<>();
        File lib = new File(outputDirectory, "lib");
        File written = new File(outputDirectory, WRITTEN_LIST);
        removeWrittenEarlier(lib, written);
        if (embedDependencies) {
            for (Map.Entry<String, File> d : dependencies.entrySet()) {
                add(args, "--embed", d.getValue().getPath() + "=" + d.getKey());
            }
        } else {
            if (!lib.isDirectory() && !lib.mkdirs()) throw new MojoExecutionException("kelvora: cannot create " + lib);
            try {
                Files.write(written.toPath(), dependencies.keySet(), StandardCharsets.UTF_8);
            } catch (IOException e) {
                throw new MojoExecutionException("kelvora: cannot write " + written + ": " + e.getMessage(), e);
            }
            for (Map.Entry<String, File> d : dependencies.entrySet()) {
                File copy = new File(lib, d.getKey());
                try {
                    Files.copy(d.getValue().toPath(), copy.toPath(), StandardCopyOption.REPLACE_EXISTING,
                            StandardCopyOption.COPY_ATTRIBUTES);
                } catch (IOException e) {
                    throw new MojoExecutionException("kelvora: cannot copy " + d.getValue() + " to " + copy + ": "
                            + e.getMessage(), e);
                }
                classPathEntries.add("lib\\" + d.getKey());
            }
        }
        if (!isBlank(classPath)) classPathEntries.add(classPath);
        if (!classPathEntries.isEmpty()) add(args, "--class-path", String.join(";", classPathEntries));

        add(args, "--jvm-path", jvmPath);
        addRunSettings(args);
        return args;
    }

    /** The settings of the run and of the service, the same for a launcher and an image. */
    private void addRunSettings(List<String> args) {
        add(args, "--jvm-options", jvmOptions);
        add(args, "--app-options", appOptions);
        add(args, "--static-options", staticOptions);
        add(args, "--search-order", searchOrder);
        add(args, "--min-java-feature", minJavaFeature);
        add(args, "--max-java-feature", maxJavaFeature);
        add(args, "--extract-location", extractLocation);
        add(args, "--class-data-sharing", classDataSharing);
        add(args, "--service-name", serviceName);
        add(args, "--service-description", serviceDescription);
        add(args, "--service-account", serviceAccount);
        add(args, "--service-password-env", servicePasswordEnv);
        add(args, "--service-failure-codes", flag(serviceFailureCodes));
        add(args, "--service-recovery", serviceRecovery);
        add(args, "--service-recovery-reset", serviceRecoveryReset);
        add(args, "--service-recovery-on-exit", flag(serviceRecoveryOnExit));
        add(args, "--service-delayed-start", flag(serviceDelayedStart));
    }

    /**
     * The Windows identity. Without a configuration file the version, company and product name
     * default to the project's; with one they come from it unless given here, since options given
     * on the command line would override its keys.
     */
    private List<String> windowsIdentity() {
        boolean projectDefaults = configFile == null;
        List<String> args = new ArrayList<>();
        if (icon != null) add(args, "--icon", icon.getPath());
        String version = fileVersion;
        if (version != null) {
            version = Versions.fileVersion(version).orElse(version);
        } else if (projectDefaults) {
            version = Versions.fileVersion(project.getVersion()).orElse(null);
            if (version == null) {
                getLog().warn("kelvora: the project's version " + project.getVersion()
                        + " is no Windows file version (one to four numbers up to 65535); set <fileVersion>");
            }
        }
        add(args, "--file-version", version);
        add(args, "--product-version",
                productVersion == null ? null : Versions.fileVersion(productVersion).orElse(productVersion));
        String organization = project.getOrganization() == null ? null : project.getOrganization().getName();
        add(args, "--company", company != null || !projectDefaults ? company : organization);
        String name = project.getModel().getName();
        add(args, "--product-name", productName != null || !projectDefaults ? productName : name);
        add(args, "--file-description", fileDescription);
        add(args, "--copyright", copyright);
        add(args, "--internal-name", internalName);
        add(args, "--original-filename", originalFilename);
        if (manifest != null) add(args, "--manifest", manifest.getPath());
        add(args, "--execution-level", executionLevel);
        return args;
    }

    private static void add(List<String> args, String option, Object value) {
        if (value == null) return;
        String text = value.toString();
        if (text.isEmpty()) return;
        args.add(option);
        args.add(text);
    }

    /** A flag setting's text: "1" or "0", or nothing when not configured. */
    private static String flag(Boolean value) {
        return value == null ? null : value ? "1" : "0";
    }

    static boolean isBlank(String s) {
        return s == null || s.trim().isEmpty();
    }
}
