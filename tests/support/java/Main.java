// The stand-in game: prints what it was started with.
public class Main {
  public static void main(String[] a) throws InterruptedException {
    for (String s : a) System.out.println("ARG " + s);
    System.out.println("CP " + System.getProperty("java.class.path"));
    System.out.println("DIR " + System.getProperty("user.dir"));
    System.err.println("XMX " + Runtime.getRuntime().maxMemory());
    System.out.flush();
    // The game runs on while a file "hang" is in its directory: the tests end it by
    // removing the file, or kill it.
    while (new java.io.File("hang").exists()) Thread.sleep(100);
    for (int i = 0; i + 1 < a.length; i++)
      if (a[i].equals("--exit-code")) System.exit(Integer.parseInt(a[i + 1]));
  }
}
