// The stand-in sign-in agent: says it was loaded, with its argument.
public class Agent {
  public static void premain(String args) { System.out.println("AGENT " + args); }
}
