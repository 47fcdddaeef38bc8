// Builds the MCP Bundle of the server (a zip with manifest.json that a
// desktop MCP client installs in one step) from a build folder:
//   node mcp/scripts/bundle.mjs BUILD OUTPUT.mcpb
// The bundle holds the compiled server, its run-time packages exactly as
// locked, and the build's accessibility helper in bin/ (where the server
// looks first), so it is for the platform it was built on.
import { execFileSync } from "node:child_process";
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const MCP = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const MCPB = path.join(MCP, "node_modules", "@anthropic-ai", "mcpb", "dist", "cli", "cli.js");

/** The tools with their descriptions, as the staged server lists them. */
async function listTools(stage) {
  const transport = new StdioClientTransport({ command: process.execPath,
    args: [path.join(stage, "dist", "index.js"), "--comm", path.join(stage, "no-comm")],
    env: { PATH: process.env.PATH ?? "" }, stderr: "ignore" });
  const client = new Client({ name: "sarnet-bundle", version: "1.0.0" });
  await client.connect(transport);
  try {
    return (await client.listTools()).tools.map((t) => ({ name: t.name, description: t.description ?? t.title ?? t.name }));
  } finally {
    await client.close();
  }
}

/** What a desktop needs passed to the server for the accessibility helper, per platform. */
function environment(platform) {
  const env = { HOME: "${HOME}" };
  if (platform === "linux") {
    env.DISPLAY = "${user_config.display}";
    env.DBUS_SESSION_BUS_ADDRESS = "${user_config.session_bus}";
  }
  return env;
}

export function manifest(meta, tools, platform = process.platform) {
  const userConfig = {
    comm: {
      type: "directory",
      title: "Communication directory",
      description: "The folder Drapix's Sarnet bridge serves: DRAPIX_MCP_COMM_DIR or DRAPIX3D_MCP_DIR when Drapix runs "
        + "with one of them set, else drapix3d_mcp in your home folder.",
      default: "${HOME}/drapix3d_mcp",
      required: true,
    },
    drapix_ui: {
      type: "file",
      title: "Accessibility helper",
      description: "The drapix_ui program that acts on Drapix from outside; the bundle carries one.",
      default: "${__dirname}/bin/drapix_ui",
      required: true,
    },
  };
  if (platform === "linux") {
    userConfig.display = {
      type: "string",
      title: "X display",
      description: "The display Drapix runs on: the output of `echo $DISPLAY` in a terminal of your desktop.",
      default: ":0",
      required: true,
    };
    userConfig.session_bus = {
      type: "string",
      title: "Session bus address",
      description: "Your desktop's D-Bus session bus, through which the helper finds the accessibility bus: the output "
        + "of `echo $DBUS_SESSION_BUS_ADDRESS` in a terminal of your desktop.",
      required: true,
    };
  }
  return {
    manifest_version: "0.3",
    name: "sarnet",
    display_name: "Sarnet for Drapix",
    version: meta.version,
    description: meta.description,
    author: { name: "Sarnet" },
    license: meta.license,
    keywords: meta.keywords,
    server: {
      type: "node",
      entry_point: "dist/index.js",
      mcp_config: {
        command: "node",
        args: ["${__dirname}/dist/index.js", "--comm", "${user_config.comm}", "--drapix-ui", "${user_config.drapix_ui}"],
        env: environment(platform),
      },
    },
    tools,
    user_config: userConfig,
    compatibility: { platforms: [platform], runtimes: { node: meta.engines.node } },
  };
}

async function main() {
  const [build, output] = process.argv.slice(2).map((p) => path.resolve(p));
  if (!build || !output) throw new Error("usage: bundle.mjs BUILD OUTPUT.mcpb");
  const served = path.join(build, "mcp");
  const helper = path.join(build, "drapix_ui", "drapix_ui");
  for (const needed of [path.join(served, "dist", "index.js"), helper]) {
    if (!fs.existsSync(needed)) throw new Error(`${needed} is missing: run tools/build first`);
  }
  const stage = fs.mkdtempSync(path.join(os.tmpdir(), "sarnet-bundle-"));
  try {
    fs.cpSync(path.join(served, "dist"), path.join(stage, "dist"), { recursive: true });
    for (const file of ["package.json", "README.md"]) fs.copyFileSync(path.join(served, file), path.join(stage, file));
    fs.copyFileSync(path.join(MCP, "package-lock.json"), path.join(stage, "package-lock.json"));
    // The run-time packages exactly as locked, no install scripts.
    execFileSync("npm", ["ci", "--omit=dev", "--ignore-scripts", "--prefer-offline", "--no-audit", "--no-fund"],
      { cwd: stage, stdio: ["ignore", "ignore", "inherit"] });
    fs.rmSync(path.join(stage, "package-lock.json"));
    fs.rmSync(path.join(stage, "node_modules", ".package-lock.json"), { force: true });
    fs.mkdirSync(path.join(stage, "bin"));
    fs.copyFileSync(helper, path.join(stage, "bin", "drapix_ui"));
    fs.chmodSync(path.join(stage, "bin", "drapix_ui"), 0o755);
    // The build's debugging symbols are most of its size.
    execFileSync("strip", [path.join(stage, "bin", "drapix_ui")], { stdio: "inherit" });
    const meta = JSON.parse(fs.readFileSync(path.join(stage, "package.json"), "utf8"));
    const tools = await listTools(stage);
    fs.writeFileSync(path.join(stage, "manifest.json"), JSON.stringify(manifest(meta, tools), null, 2) + "\n");
    fs.mkdirSync(path.dirname(output), { recursive: true });
    execFileSync(process.execPath, [MCPB, "validate", path.join(stage, "manifest.json")], { stdio: "inherit" });
    execFileSync(process.execPath, [MCPB, "pack", stage, output], { stdio: "inherit" });
    console.log(`bundle: ${output}, ${fs.statSync(output).size} bytes, ${tools.length} tools`);
  } finally {
    fs.rmSync(stage, { recursive: true, force: true });
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    process.stderr.write(`bundle: ${e instanceof Error ? e.message : String(e)}\n`);
    process.exit(1);
  });
}
