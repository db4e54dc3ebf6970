// What the process tests of the update need: a signing key made at test time and the
// manifests it signs, an installed copy of the program (a copy beside an uninstaller),
// a test installer that leaves a marker file when it runs, and a loopback HTTP server
// for manifests and packages.
import { createHash, generateKeyPairSync, sign } from "node:crypto";
import { chmodSync, copyFileSync, linkSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";

/** Sorted keys, no spaces: the form the program verifies the signature over. */
export function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (value && typeof value === "object") {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(",")}}`;
  }
  return JSON.stringify(value);
}

/**
 * A fresh Ed25519 key: `publicHex` for the program's configuration, `manifest(fields)`
 * the manifest text of `fields` with their signature.
 */
export function signingKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  return {
    publicHex: publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("hex"),
    manifest(fields) {
      const signatureHex = sign(null, Buffer.from(canonical(fields)), privateKey).toString("hex");
      return JSON.stringify({ ...fields, signatureHex });
    },
  };
}

/** The manifest fields of one installer `package` ({ url, version, sha256Hex, kind }) for this program. */
export function manifestFields(pkg, { notes = "", published = "2026-01-05" } = {}) {
  return { schema: 1, channel: "stable", app: "velmarot", notes, published,
           packages: [{ platform: "linux", kind: "nsis", ...pkg }] };
}

export const sha256Hex = (bytes) => createHash("sha256").update(bytes).digest("hex");

/**
 * An installed copy of `programPath` in the new folder `folder`: the program beside an
 * uninstaller. The program is a hard link where the file system allows (it is large).
 */
export function installedCopy(programPath, folder) {
  mkdirSync(folder, { recursive: true });
  const program = join(folder, "velmarot");
  try {
    linkSync(programPath, program);
  } catch {
    copyFileSync(programPath, program);
    chmodSync(program, 0o755);
  }
  writeFileSync(join(folder, "uninstall"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  return program;
}

/** The text of a test installer that writes "ran {its arguments}" into `marker` (whole, by rename). */
export function markerInstaller(marker) {
  return `#!/bin/sh\necho "ran $*" > '${marker}.tmp' && mv '${marker}.tmp' '${marker}'\n`;
}

/** `config` (the text of app.toml) with its update section naming `manifestUrl` and `publicHex`. */
export function updateConfig(config, manifestUrl, publicHex) {
  return config.replace(/^manifest_url = .*$/m, `manifest_url = "${manifestUrl}"`)
    .replace(/^public_key_hex = .*$/m, `public_key_hex = "${publicHex}"`);
}

/**
 * A plain HTTP server on loopback that answers GET of the paths `put` gave a body, 404
 * otherwise; `requests` lists the paths asked for. Signed manifests and digests make
 * the content trustworthy, not the transport.
 */
export async function serveFiles() {
  const files = new Map();
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    const body = req.method === "GET" ? files.get(req.url) : undefined;
    if (body === undefined) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": body.length }).end(body);
  });
  await new Promise((resolve, reject) => server.listen(0, "127.0.0.1", resolve).on("error", reject));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    requests,
    url: (path) => base + path,
    put(path, body) { files.set(path, Buffer.from(body)); },
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}
