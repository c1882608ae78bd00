// A real MCP server behind a fault injector: relays stdio between the gateway and the server it
// starts, and on a tools/call whose `message` argument names a fault, does that fault instead of
// passing the call on:
//   "close your stdout"  closes its stdout and stays alive
//   "exit now"           exits at once (code 3), the server with it
//   "hang"               never answers
//
//   node faulty-upstream.mjs STARTS_FILE [--once] -- COMMAND [ARGS...]
// Each start appends a line to STARTS_FILE; with --once, a second start exits at once (code 4).
import { spawn } from "node:child_process";
import { appendFileSync, existsSync, readFileSync, closeSync } from "node:fs";
import { createInterface } from "node:readline";

const argv = process.argv.slice(2);
const startsFile = argv[0];
const once = argv.includes("--once");
const [command, ...args] = argv.slice(argv.indexOf("--") + 1);

const starts = existsSync(startsFile) ? readFileSync(startsFile, "utf8").split("\n").filter(Boolean).length : 0;
appendFileSync(startsFile, `${process.pid}\n`);
if (once && starts > 0) {
  process.stderr.write("faulty-upstream: refusing to start again\n");
  process.exit(4);
}

const server = spawn(command, args, { stdio: ["pipe", "pipe", "inherit"] });
server.stdout.pipe(process.stdout);
server.on("exit", (code) => process.exit(code ?? 1));

const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  let message = null;
  try {
    message = JSON.parse(line);
  } catch {}
  const fault = message?.method === "tools/call" ? message.params?.arguments?.message : undefined;
  if (fault === "close your stdout") {
    server.stdout.unpipe(process.stdout);
    closeSync(1);
  } else if (fault === "exit now") {
    server.kill("SIGKILL");
    process.exit(3);
  } else if (fault === "hang") {
    // swallowed: no answer ever comes
  } else {
    server.stdin.write(line + "\n");
  }
});
lines.on("close", () => server.stdin.end());
