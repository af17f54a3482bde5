// The stand-in game: prints what it was started with.
public class Main {
  public static void main(String[] a) {
    for (String s : a) System.out.println("ARG " + s);
    System.out.println("CP " + System.getProperty("java.class.path"));
    System.out.println("DIR " + System.getProperty("user.dir"));
    System.err.println("XMX " + Runtime.getRuntime().maxMemory());
    for (int i = 0; i + 1 < a.length; i++)
      if (a[i].equals("--exit-code")) System.exit(Integer.parseInt(a[i + 1]));
  }
}
