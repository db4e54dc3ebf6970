// The whole system end to end: the host and the operator program, the signalling server,
// the host's X display and sound server, both front ends in a browser. Runs the phases
// named on the command line (all of them by default) in order on one world (see
// system/world.mjs), then prints the measured figures.
// Usage: node tests/e2e/system.e2e.mjs <velmarot> <hv-signal-server> <hv-x-probe>
//        <libhv-refuse-connect.so> <screenshot folder> [phase ...]
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { openWorld } from "./system/world.mjs";

const PHASES = [
  "transports",
  "account",
  "figures",
  "unattended",
  "update",
  "faults",
  "leaks",
];
// Run only when named: the transports phase already runs the exchange on every transport.
const NAMED_ONLY = ["exchange"];

const [program, server, probe, refuseConnect, shots, ...chosen] = process.argv.slice(2);
assert.ok(program && server && probe && refuseConnect && shots,
          "usage: system.e2e.mjs <velmarot> <hv-signal-server> <hv-x-probe> <refuse-connect.so> <screenshot folder> [phase ...]");
mkdirSync(shots, { recursive: true });
const phases = chosen.length ? chosen : PHASES;
const known = [...PHASES, ...NAMED_ONLY];
for (const name of phases) assert.ok(known.includes(name), `no phase ${name}; phases: ${known.join(", ")}`);

const started = Date.now();
const world = await openWorld({ program, server, probe, refuseConnect, shots });
try {
  for (const name of phases) {
    const begun = Date.now();
    const { run } = await import(`./system/${name}.mjs`);
    await run(world);
    world.log(`phase ${name} passed in ${((Date.now() - begun) / 1000).toFixed(1)} s`);
  }
  assert.deepEqual(world.problems, [], "no console or page error");
  for (const [name, value] of Object.entries(world.figures)) world.log(`figure ${name}: ${value}`);
  world.log(`ok in ${((Date.now() - started) / 1000).toFixed(1)} s`);
} catch (error) {
  // The programs', the server's and PulseAudio's logs go with the rig's folders.
  world.rig.printLogTails();
  throw error;
} finally {
  await world.close();
}
