// Process test of clipboard sharing and chat between two real programs, each on a
// private X server of its own: text copied on the host's desktop (by xclip, as any
// program copies) appears on the operator's desktop and back, and a chat message goes
// each way through the commands. Every process it starts is ended before it ends.
// Usage: node tests/e2e/clipchat.e2e.mjs <velmarot> <hv-signal-server>
import assert from "node:assert/strict";
import { connectByCommands, copyOn, hostCode, pasteOn, Rig, until } from "./remote_desktop.mjs";

const [programPath, serverPath] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: clipchat.e2e.mjs <velmarot> <hv-signal-server>");

const rig = new Rig();
try {
  await rig.startServer(serverPath);
  await rig.startBrowser();
  const hostDisplay = await rig.startXvfb();
  const operatorDisplay = await rig.startXvfb();
  const host = await rig.startSide(programPath, "host", { env: { DISPLAY: hostDisplay } });
  const operator = await rig.startSide(programPath, "operator", { env: { DISPLAY: operatorDisplay } });
  const code = await hostCode(host, operator);

  const permissions = { screen: true, mouse: false, keyboard: false, files: false, clipboard: true, chat: true, admin: false };
  await connectByCommands(operator, host, code, permissions, "clipboard and chat permitted on the operator",
                          (s) => s.clipboardEnabled && s.chatEnabled);
  // The host tells the operator its permissions just before its session starts watching
  // the clipboard: what is copied before that is the clipboard as the session found it,
  // which it does not send. The host says its session runs once the watch began.
  await until("host session running", async () => (await host.invoke("get_client_status")).value,
              (s) => s?.channelEncrypted);

  // ---- the clipboard, host → operator and back ----
  const there = `host'tan pano ${Date.now()} ş`;
  copyOn(rig, hostDisplay, there);
  await until("host's copy on the operator's desktop", () => pasteOn(operatorDisplay), (t) => t === there);
  const back = `operatörden pano ${Date.now()} ğ`;
  copyOn(rig, operatorDisplay, back);
  await until("operator's copy on the host's desktop", () => pasteOn(hostDisplay), (t) => t === back);

  // ---- chat, each way through the commands ----
  const role = await operator.invoke("get_chat_role");
  assert.equal(role.value?.role, "viewer", JSON.stringify(role));
  const sent = await operator.invoke("send_chat_message", { text: "  merhaba host \n" });
  assert.equal(sent.value?.status, "sent", JSON.stringify(sent));
  assert.equal(sent.value.text, "merhaba host");
  const atHost = await until("the operator's message at the host",
                             async () => (await host.invoke("list_chat_messages")).value,
                             (list) => list?.length === 1);
  assert.equal(atHost[0].sender, "viewer");
  assert.equal(atHost[0].text, "merhaba host");
  const reply = await host.invoke("send_chat_message", { text: "merhaba operatör" });
  assert.equal(reply.value?.sender, "client", JSON.stringify(reply));
  const atOperator = await until("the host's message at the operator",
                                 async () => (await operator.invoke("list_chat_messages")).value,
                                 (list) => list?.length === 2);
  assert.deepEqual(atOperator.map((m) => [m.sender, m.text]),
                   [["viewer", "merhaba host"], ["client", "merhaba operatör"]]);
  const typing = await operator.invoke("send_chat_signal", { kind: "typing" });
  assert.equal(typing.value, null, JSON.stringify(typing));

  console.log("clipchat e2e: ok");
} finally {
  await rig.close();
}
