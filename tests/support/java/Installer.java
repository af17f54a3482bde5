// The stand-in Forge and NeoForge installer; see support/fake_forge_installer.hpp.
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.util.*;

public class Installer {
    static void write(Path p, String s) throws Exception {
        Files.createDirectories(p.getParent());
        Files.writeString(p, s);
    }
    static String sha1(String s) throws Exception {
        byte[] d = java.security.MessageDigest.getInstance("SHA-1").digest(s.getBytes(StandardCharsets.UTF_8));
        StringBuilder out = new StringBuilder();
        for (byte b : d) out.append(String.format("%02x", b));
        return out.toString();
    }
    public static void main(String[] args) throws Exception {
        String mode = new String(Installer.class.getResourceAsStream("/mode.txt").readAllBytes(),
                                 StandardCharsets.UTF_8).trim();
        Path dir = Paths.get("").toAbsolutePath();
        Files.writeString(dir.resolve("installer-runs.log"), String.join(" ", args) + "\n",
                          StandardOpenOption.CREATE, StandardOpenOption.APPEND);
        Files.writeString(dir.resolve("installer.pid"), Long.toString(ProcessHandle.current().pid()));
        if (mode.equals("old") && Arrays.asList(args).contains("--installClient")) {
            System.err.println("joptsimple.UnrecognizedOptionException: 'installClient' is not a recognized option");
            System.exit(1);
        }
        if (mode.equals("hang")) Thread.sleep(Long.MAX_VALUE);
        if (mode.equals("fail")) {
            System.out.println("Downloading libraries");
            System.err.println("These libraries failed to download. Try again.");
            System.exit(1);
        }
        Path running = dir.resolve("installer.running");
        try {
            Files.createFile(running);
        } catch (FileAlreadyExistsException e) {
            System.err.println("overlap");
            System.exit(3);
        }
        Thread.sleep(300);
        if (!Files.readString(dir.resolve("launcher_profiles.json")).equals("{\"profiles\":{}}")) {
            System.err.println("There is no minecraft launcher profile");
            System.exit(4);
        }
        String jar = Paths.get(Installer.class.getProtectionDomain().getCodeSource().getLocation().toURI())
                         .getFileName().toString();
        String name = jar.substring(0, jar.length() - "-installer.jar".length());
        // The game version is the directory the launcher prepared under versions.
        String game;
        try (var s = Files.list(dir.resolve("versions"))) {
            game = s.map(p -> p.getFileName().toString()).filter(n -> !n.contains("forge")).findFirst().get();
        }
        String ver, id;
        if (name.startsWith("forge-")) {
            ver = name.substring(("forge-" + game + "-").length());
            id = game + "-forge-" + ver;
        } else {
            ver = name.substring("neoforge-".length());
            id = "neoforge-" + ver;
        }
        if (!Files.isDirectory(dir.resolve("versions").resolve(game))) System.exit(5);
        // "play" installs a version that the stand-in game (class Main) can start.
        String main = mode.equals("play") ? "Main" : "cpw.mods.bootstraplauncher.BootstrapLauncher";
        if (mode.equals("evil")) id = "../../evil";
        else write(dir.resolve("versions/" + id + "/" + id + ".json"),
                   "{\"id\": \"" + id + "\", \"inheritsFrom\": \"" + game + "\", \"type\": \"release\", " +
                   "\"mainClass\": \"" + main + "\", " +
                   "\"arguments\": {\"game\": [\"--launchTarget\", \"forgeclient\"], \"jvm\": []}, " +
                   "\"libraries\": [{\"name\": \"net.minecraftforge:forge:" + ver + ":client\", " +
                   "\"downloads\": {\"artifact\": {\"path\": \"net/minecraftforge/forge/" + ver + "/forge-" + ver +
                   "-client.jar\", \"url\": \"\", \"sha1\": \"" + sha1("client") + "\", \"size\": 6}}}], " +
                   "\"logging\": {}}");
        write(dir.resolve("libraries/net/minecraftforge/forge/" + ver + "/forge-" + ver + "-client.jar"), "client");
        write(dir.resolve("libraries/org/example/lib/1.0/lib-1.0.jar"), "lib");
        write(dir.resolve("libraries/notes/readme.txt"), "not a library");
        write(dir.resolve("libraries/notes/SHOUT.JAR"), "not counted");
        write(dir.resolve("libraries/odd/dir.jar/inner.jar"), "inner");
        if (!mode.equals("noprofile"))
            Files.writeString(dir.resolve("launcher_profiles.json"),
                "{\"profiles\": {\"forge\": {\"name\": \"forge\", \"type\": \"custom\", \"lastVersionId\": \"" +
                id + "\"}}, \"settings\": {}}");
        Files.delete(running);
        System.out.println("Successfully installed client profile forge");
    }
}
