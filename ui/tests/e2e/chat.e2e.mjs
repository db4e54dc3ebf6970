// Process test of the chat window and the clipboard panel with two real programs: the
// host's and the operator's chat windows (each program's page opened as its chat window)
// exchange messages both ways, markup shown verbatim in the list and in the compact
// bubble's preview, which counts one unread message once; closed and loaded again the
// window shows the history. The operator's clipboard panel shows its request, and then
// that the host's clipboard holds no text.
// Usage: node tests/e2e/chat.e2e.mjs <velmarot> <hv-signal-server> [screenshot folder]
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { openWatchedPage } from "../browser/chromium.mjs";
import { connectByCommands, hostCode, Rig } from "./remote_desktop.mjs";

const [programPath, serverPath, shotDir] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: chat.e2e.mjs <velmarot> <hv-signal-server> [screenshot folder]");
if (shotDir) mkdirSync(shotDir, { recursive: true });

const FROM_OPERATOR = `<b onclick="window.__pwned=1">Merhaba</b> & "selam" <img src=x onerror="window.__pwned=1">`;
const FROM_HOST = `<i>Hoş geldiniz</i> 'x' & <y>`;
const rig = new Rig();
const problems = [];
try {
  await rig.startServer(serverPath);
  await rig.startBrowser();
  const host = await rig.startSide(programPath, "host", { problems });
  const operator = await rig.startSide(programPath, "operator", { problems });
  assert.equal((await operator.invoke("get_chat_role")).error, undefined, "the program answers get_chat_role");
  const code = await hostCode(host, operator);
  const permissions = { screen: true, mouse: false, keyboard: false, files: false, clipboard: true, chat: true, admin: false };
  await connectByCommands(operator, host, code, permissions, "chat on the operator",
                          (s) => s.channelEncrypted && s.chatEnabled);

  const chatPage = async (side) => {
    const { page } = await openWatchedPage(rig.browser.context, problems, `${side.name}-chat`,
      `${side.address}#chat`, { width: 360, height: 480 });
    await page.waitForSelector(".chat-input");
    return page;
  };
  const hostChat = await chatPage(host);
  const operatorChat = await chatPage(operator);
  const send = async (page, text) => {
    await page.fill(".chat-input", text);
    await page.press(".chat-input", "Enter");
    await page.waitForFunction(() => document.querySelector(".chat-input")?.value === "", null, { timeout: 20000 });
  };
  const bubble = (page, kind, text) => page.waitForFunction(([k, t]) =>
    [...document.querySelectorAll(`.chat-bubble.${k} .chat-text`)].some((e) => e.textContent === t), [kind, text],
    { timeout: 30000 });

  // ---- both ways, markup verbatim ----
  await send(operatorChat, FROM_OPERATOR);
  await bubble(operatorChat, "mine", FROM_OPERATOR);
  await bubble(hostChat, "theirs", FROM_OPERATOR);
  await send(hostChat, FROM_HOST);
  await bubble(hostChat, "mine", FROM_HOST);
  await bubble(operatorChat, "theirs", FROM_HOST);
  if (shotDir) await hostChat.screenshot({ path: join(shotDir, "chat-e2e-host.png") });

  // ---- folded: the preview is text, one message counts once ----
  await hostChat.click('[data-chat="minimize"]');
  await hostChat.waitForSelector(".chat-bubble-mini");
  await send(operatorChat, FROM_OPERATOR + " 2");
  await hostChat.waitForFunction((t) => document.querySelector(".chat-bubble-preview")?.textContent === t,
                                 FROM_OPERATOR + " 2", { timeout: 30000 });
  assert.equal(await hostChat.textContent(".chat-unread"), "1");
  await hostChat.click('[data-bubble="expand"]');
  await bubble(hostChat, "theirs", FROM_OPERATOR + " 2");

  // ---- closed and loaded again: the history is back ----
  await hostChat.click('[data-chat="close"]');
  await hostChat.reload();
  await bubble(hostChat, "theirs", FROM_OPERATOR);
  await bubble(hostChat, "mine", FROM_HOST);

  // ---- the operator's clipboard panel shows its request ----
  await operator.page.click('[data-tool="toggleClipboard"]');
  await operator.page.click("#requestClipboardBtn");
  await operator.page.waitForSelector("#clipPanel.open .clip-line", { timeout: 20000 });
  // The host's clipboard holds no text: the request's answer says so, in the panel's language.
  await operator.page.locator("#clipPanel.open .clip-line").filter({ hasText: /^Karşı tarafın panosunda metin yok$/ })
    .waitFor({ timeout: 20000 });
  if (shotDir) await operator.page.screenshot({ path: join(shotDir, "chat-clipboard-empty.png") });

  for (const page of [hostChat, operatorChat, host.page, operator.page]) {
    problems.push(...(await page.evaluate(() => window.__cspViolations)).map((v) => `policy violation: ${v}`));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  }
  assert.deepEqual(problems, [], "no console error and no policy violation");
  console.log("chat e2e: ok");
} catch (error) {
  if (problems.length) console.error("page problems:\n" + problems.join("\n"));
  throw error;
} finally {
  await rig.close();
}
