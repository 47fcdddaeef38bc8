// Captures: the host writes a PNG into a folder only this server uses; the
// server reads it, checks it is a PNG, hands it over as image content and
// removes it, so no capture outlives its call. The folder is named after the
// server's pid, so a later server can tell the folder of one that was killed.
import { randomBytes } from "node:crypto";
import * as fs from "node:fs";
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

let folder: string | null = null;

/** A fresh path for one capture, in an owner-only folder created on first use. */
export function capturePath(): string {
  if (!folder) {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), `${FOLDER_PREFIX}${process.pid}-`));
    fs.chmodSync(folder, 0o700);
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

/**
 * Removes the capture folders that servers of this user left when they were
 * killed: a folder of ours (not a link) whose pid is gone. Anything another
 * user owns, or not named as ours, is left alone. Returns the folders removed.
 */
export function sweepStaleCaptureFolders(base = os.tmpdir()): string[] {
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
    if (!match || Number(match[1]) === process.pid) continue;
    const full = path.join(base, name);
    try {
      const info = fs.lstatSync(full);
      if (!info.isDirectory() || (uid !== undefined && info.uid !== uid) || processAlive(Number(match[1]))) continue;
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
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
  folder = null;
}
