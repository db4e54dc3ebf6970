// Starts the bridge test server for a browser test: `ready` resolves to the line it
// prints (origin and window addresses); `stop` closes its input, which ends it, and
// kills it when it has not ended within five seconds.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

export function startBridgeServer(serverPath) {
  const child = spawn(serverPath, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const ready = new Promise((resolve, reject) => {
    lines.once("line", (line) => resolve(JSON.parse(line)));
    child.once("exit", (code) => reject(new Error(`bridge test server exited with ${code}`)));
  });
  ready.catch(() => {});
  const stop = () => {
    child.stdin.end();
    return new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      child.once("exit", () => { clearTimeout(timer); resolve(); });
    });
  };
  return { child, ready, stop };
}
