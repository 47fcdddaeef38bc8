// Captures: the host writes a PNG into a folder only this server uses; the
// server reads it, checks it is a PNG, hands it over as image content and
// removes it, so no capture outlives its call. While the server lives it
// listens on a socket in its folder: a later server of the same user tells a
// killed server's folder by a refused connection, whichever pid namespace
// either runs in (a container sharing /tmp sees no pid of the host's).
import { randomBytes } from "node:crypto";
import * as fs from "node:fs";
import * as net from "node:net";
import * as os from "node:os";
import * as path from "node:path";

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const MAX_IMAGE_BYTES = 64 * 1024 * 1024;
export const DEFAULT_MAX_SIZE = 1568;

export interface Png {
  data: string; // base64
  width: number;
  height: number;
  bytes: number;
}

const FOLDER_PREFIX = "sarnet-mcp-";
const FOLDER_NAME = /^sarnet-mcp-([1-9][0-9]*)-[A-Za-z0-9]{6}$/;
/** The socket a live server listens on inside its folder. */
export const ALIVE_SOCKET = "alive";
// A folder without that socket is judged by its pid, and only once it is
// older than this: it may be one being made, or a server's whose socket
// could not be bound (a TMPDIR too long for a socket's path).
const UNLOCKED_GRACE_MS = 60 * 1000;
const CONNECT_MS = 2000;

let folder: string | null = null;
let alive: net.Server | null = null;

function stillOurs(dir: string): boolean {
  try {
    const info = fs.lstatSync(dir);
    return info.isDirectory() && (process.getuid === undefined || info.uid === process.getuid());
  } catch {
    return false;
  }
}

function stopListening(): void {
  alive?.close();
  alive = null;
}

/**
 * A fresh path for one capture, in an owner-only folder created on first use
 * and again whenever it has gone (removed by someone, or by a sweep that
 * misjudged it).
 */
export function capturePath(): string {
  if (!folder || !stillOurs(folder)) {
    stopListening();
    // mkdtemp makes the folder 0700 itself.
    const made = fs.mkdtempSync(path.join(os.tmpdir(), `${FOLDER_PREFIX}${process.pid}-`));
    folder = made;
    const server = net.createServer((connection) => connection.destroy());
    server.on("error", (e) => {
      process.stderr.write(`sarnet-mcp: no liveness socket in the capture folder ${made} (${e.message}); `
        + "other servers judge it by its pid\n");
    });
    server.listen(path.join(made, ALIVE_SOCKET));
    // The socket never keeps the process alive.
    server.unref();
    alive = server;
  }
  return path.join(folder, `capture-${randomBytes(6).toString("hex")}.png`);
}

function processAlive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    // EPERM: alive, another user's.
    return (e as NodeJS.ErrnoException).code === "EPERM";
  }
}

/** Whether a server still listens on the folder's socket: only a refused connection says no. */
function listened(socket: string): Promise<boolean> {
  return new Promise((resolve) => {
    const connection = net.connect(socket);
    const done = (answer: boolean): void => {
      clearTimeout(timer);
      connection.destroy();
      resolve(answer);
    };
    const timer = setTimeout(() => done(true), CONNECT_MS);
    connection.once("connect", () => done(true));
    connection.once("error", (e: NodeJS.ErrnoException) => done(e.code !== "ECONNREFUSED"));
  });
}

async function abandoned(full: string, pid: number, modified: number): Promise<boolean> {
  const socket = path.join(full, ALIVE_SOCKET);
  let info: fs.Stats | null = null;
  try {
    info = fs.lstatSync(socket);
  } catch {
    // No socket: the rule below.
  }
  if (info) return info.isSocket() && !(await listened(socket));
  return Date.now() - modified > UNLOCKED_GRACE_MS && !processAlive(pid);
}

/**
 * Removes the capture folders that servers of this user left when they were
 * killed: a folder of ours (not a link) on whose socket nobody listens.
 * Anything another user owns, or not named as ours, is left alone. Returns
 * the folders removed.
 */
export async function sweepStaleCaptureFolders(base = os.tmpdir()): Promise<string[]> {
  const removed: string[] = [];
  let names: string[];
  try {
    names = fs.readdirSync(base);
  } catch {
    return removed;
  }
  const uid = process.getuid?.();
  for (const name of names) {
    const match = FOLDER_NAME.exec(name);
    const full = path.join(base, name);
    if (!match || full === folder) continue;
    try {
      const info = fs.lstatSync(full);
      if (!info.isDirectory() || (uid !== undefined && info.uid !== uid)) continue;
      if (!(await abandoned(full, Number(match[1]), info.mtimeMs))) continue;
      fs.rmSync(full, { recursive: true, force: true });
      removed.push(full);
    } catch {
      // Gone already, or not ours to remove.
    }
  }
  return removed;
}

/** Width and height from a PNG's header; null when the bytes are not a PNG. */
export function pngSize(bytes: Buffer): { width: number; height: number } | null {
  if (bytes.length < 24 || !bytes.subarray(0, 8).equals(PNG_SIGNATURE)) return null;
  if (bytes.toString("latin1", 12, 16) !== "IHDR") return null;
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

/** Reads and removes a capture; throws with a plain message when it is missing or not a PNG. */
export function takeCapture(file: string): Png {
  let bytes: Buffer;
  try {
    const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
    try {
      const info = fs.fstatSync(fd);
      if (!info.isFile() || info.size > MAX_IMAGE_BYTES) throw new Error("not a regular image file of a sane size");
      bytes = fs.readFileSync(fd);
    } finally {
      fs.closeSync(fd);
    }
  } catch (e) {
    throw new Error(`Drapix reported a capture at ${file}, but it could not be read (${e instanceof Error ? e.message : String(e)}).`);
  } finally {
    fs.rmSync(file, { force: true });
  }
  const size = pngSize(bytes);
  if (!size) throw new Error("Drapix's capture is not a PNG image.");
  return { data: bytes.toString("base64"), ...size, bytes: bytes.length };
}

export function discardCapture(file: string): void {
  fs.rmSync(file, { force: true });
}

/** Removes the capture folder when the server ends. */
export function removeCaptureFolder(): void {
  stopListening();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
  folder = null;
}
