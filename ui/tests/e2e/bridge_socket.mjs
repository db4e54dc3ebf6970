// A program's bridge without a browser: the command socket of a window, opened from its
// page address (with the window's token) as the page itself opens it. For process tests
// that only call commands and watch events.
import { Buffer } from "node:buffer";
import { request } from "node:http";

// One WebSocket frame of text, masked as a client's frames are.
function textFrame(text) {
  const payload = Buffer.from(text, "utf8");
  const length = payload.length;
  const head = length < 126 ? Buffer.from([0x81, 0x80 | length])
    : length < 65536 ? Buffer.from([0x81, 0x80 | 126, length >> 8, length & 0xff])
      : Buffer.concat([Buffer.from([0x81, 0x80 | 127]), (() => {
        const b = Buffer.alloc(8);
        b.writeBigUInt64BE(BigInt(length));
        return b;
      })()]);
  const mask = Buffer.from([0x5a, 0x13, 0xc7, 0x2e]);
  const masked = Buffer.alloc(length);
  for (let i = 0; i < length; i++) masked[i] = payload[i] ^ mask[i % 4];
  return Buffer.concat([head, mask, masked]);
}

// Splits what arrived into whole server frames; answers [frames, rest].
function takeFrames(buffer) {
  const frames = [];
  let at = 0;
  while (buffer.length - at >= 2) {
    const opcode = buffer[at] & 0x0f;
    let length = buffer[at + 1] & 0x7f;
    let start = at + 2;
    if (length === 126) {
      if (buffer.length - at < 4) break;
      length = buffer.readUInt16BE(at + 2);
      start = at + 4;
    } else if (length === 127) {
      if (buffer.length - at < 10) break;
      length = Number(buffer.readBigUInt64BE(at + 2));
      start = at + 10;
    }
    if (buffer.length < start + length) break;
    frames.push({ opcode, payload: buffer.subarray(start, start + length) });
    at = start + length;
  }
  return [frames, buffer.subarray(at)];
}

/**
 * Opens the command socket of the window whose page address is `address`; resolves to
 * `{ invoke, events, close }`. `invoke(cmd, args)` resolves to `{ value }` or `{ error }`
 * (also when the socket has gone); `events` holds every event received, in order.
 */
export function openBridgeSocket(address) {
  const url = new URL(address);
  const token = url.searchParams.get("t");
  return new Promise((resolve, reject) => {
    const upgrade = request({
      host: url.hostname, port: url.port, path: `/ipc?t=${encodeURIComponent(token)}`,
      headers: { Connection: "Upgrade", Upgrade: "websocket", Origin: url.origin,
                 "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": Buffer.from("hv-bridge-socket").toString("base64") },
    });
    upgrade.on("error", reject);
    upgrade.on("response", (res) => reject(new Error(`bridge refused the socket: ${res.statusCode}`)));
    upgrade.on("upgrade", (_res, socket) => {
      const pending = new Map();
      const events = [];
      let nextId = 1;
      let rest = Buffer.alloc(0);
      let open = true;
      const gone = () => {
        open = false;
        for (const answer of pending.values()) answer({ error: "socket closed" });
        pending.clear();
      };
      socket.on("close", gone);
      socket.on("error", gone);
      socket.on("data", (chunk) => {
        let frames;
        [frames, rest] = takeFrames(Buffer.concat([rest, chunk]));
        for (const { opcode, payload } of frames) {
          if (opcode === 0x8) socket.end();
          if (opcode !== 0x1) continue;
          const message = JSON.parse(payload.toString("utf8"));
          if (typeof message.event === "string") {
            events.push(message);
          } else if (pending.has(message.id)) {
            const answer = pending.get(message.id);
            pending.delete(message.id);
            answer("err" in message ? { error: message.err } : { value: message.ok });
          }
        }
      });
      const invoke = (cmd, args = {}) => new Promise((answer) => {
        if (!open) return answer({ error: "socket closed" });
        const id = nextId++;
        pending.set(id, answer);
        socket.write(textFrame(JSON.stringify({ id, cmd, args })));
      });
      resolve({ invoke, events, close: () => socket.destroy() });
    });
    upgrade.end();
  });
}
