// Process test of file transfer between two real programs: the operator connects by the
// host's code through the commands and the host accepts; then one file goes from the
// operator into a folder of the host (`upload_files`) and one comes back
// (`download_files`), each compared byte for byte on disk. Every process it starts is
// ended before it ends.
// Usage: node tests/e2e/files.e2e.mjs <velmarot> <hv-signal-server>
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { connectByCommands, hostCode, Rig, until } from "./remote_desktop.mjs";

const [programPath, serverPath] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: files.e2e.mjs <velmarot> <hv-signal-server>");

const rig = new Rig();
try {
  await rig.startServer(serverPath);
  await rig.startBrowser();
  const host = await rig.startSide(programPath, "host");
  const operator = await rig.startSide(programPath, "operator");
  const code = await hostCode(host, operator);

  const permissions = { screen: true, mouse: false, keyboard: false, files: true, clipboard: false, chat: false, admin: false };
  await connectByCommands(operator, host, code, permissions, "files permitted on the operator", (s) => s.filesEnabled);

  // ---- operator → host ----
  const up = randomBytes(700_001);
  const upPath = join(operator.profile.root, "up.bin");
  writeFileSync(upPath, up);
  const inbox = join(host.profile.root, "home", "inbox");
  mkdirSync(inbox, { recursive: true });
  const uploaded = await operator.invoke("upload_files", { paths: [upPath], remoteDir: inbox });
  assert.equal(uploaded.value?.length, 1, JSON.stringify(uploaded));
  const arrived = join(inbox, "up.bin");
  await until("upload on the host's disk", () => existsSync(arrived), (ok) => ok);
  assert.ok(readFileSync(arrived).equals(up), "the uploaded file differs");

  // ---- host → operator ----
  const down = randomBytes(450_003);
  const downPath = join(host.profile.root, "home", "down.bin");
  writeFileSync(downPath, down);
  const downloads = join(operator.profile.root, "downloads");
  mkdirSync(downloads, { recursive: true });
  const requestedFiles = await operator.invoke("download_files", { remotePaths: [downPath], localDir: downloads });
  assert.equal(requestedFiles.value?.length, 1, JSON.stringify(requestedFiles));
  const fetched = join(downloads, "down.bin");
  await until("download on the operator's disk", () => existsSync(fetched), (ok) => ok);
  assert.ok(readFileSync(fetched).equals(down), "the downloaded file differs");

  console.log("files e2e: ok");
} finally {
  await rig.close();
}
