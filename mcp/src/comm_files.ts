// The file rules for our own files in the communication directory: the
// directory and every folder above it checked as the bridge checks them,
// files read only when they are ours, written so they appear complete.
import * as fs from "node:fs";
import * as path from "node:path";
import { REPLY_LIMIT_BYTES, words } from "./exchange_facts.js";
import { errorCode, ExchangeRefusal, type JsonObject } from "./messages.js";

const MAX_REPLY_BYTES = REPLY_LIMIT_BYTES;

/** DRAPIX_MCP_COMM_DIR, else DRAPIX3D_MCP_DIR, else ~/drapix3d_mcp, as the bridge resolves it. */
export function defaultCommDir(env: NodeJS.ProcessEnv, home: string): string {
  for (const name of ["DRAPIX_MCP_COMM_DIR", "DRAPIX3D_MCP_DIR"]) {
    const value = env[name];
    if (value) return value;
  }
  return path.join(home, "drapix3d_mcp");
}

// This process never changes its user: asked once, not in every check.
const ME = process.geteuid ? process.geteuid() : -1;

function modeText(mode: number): string {
  return (mode & 0o7777).toString(8).padStart(4, "0");
}

/** The bridge's own words for a directory it refuses; null when usable. */
function directoryProblem(dir: string, info: fs.Stats = fs.lstatSync(dir)): string | null {
  if (!info.isDirectory()) return words("not_a_directory", { path: dir });
  if (info.uid !== ME) return words("foreign_directory", { path: dir, uid: info.uid, me: ME });
  if ((info.mode & 0o022) !== 0) {
    return `${words("open_directory", { path: dir, mode: modeText(info.mode) })} (${words("open_directory_fix", { path: dir })})`;
  }
  return null;
}

/**
 * The directory absolute, its components as given: a '..' stays, so the
 * kernel resolves it after any link before it, as it does for every file made
 * there (a lexical removal, as path.resolve and path.join do, names another folder).
 */
export function spelled(dir: string): string {
  return dir.startsWith("/") ? dir : `${process.cwd()}/${dir}`;
}

function parentOf(dir: string): string {
  const full = spelled(dir).replace(/\/+$/, "");
  return full.slice(0, full.lastIndexOf("/")) || "/";
}

/** ancestorProblem() of the folders that exist so far: nothing is made under one that fails it. */
function existingAncestorProblem(dir: string): string | null {
  let parent = parentOf(dir);
  while (parent !== "/" && !exists(parent)) parent = parentOf(parent);
  return ancestorProblem(dir, parent);
}

/**
 * Who owns a folder above the directory could swap it for a link to a folder
 * of their own: every folder and link on the way, as given and as resolved,
 * must be root's or this user's, and one others may write to sticky.
 */
function ancestorProblem(dir: string, parent = parentOf(dir)): string | null {
  for (const folder of [parent, fs.realpathSync(parent)]) {
    let prefix = "";
    for (const part of folder.split("/").filter((p) => p !== "" && p !== ".")) {
      prefix += `/${part}`;
      const info = fs.lstatSync(prefix);
      if (info.uid !== 0 && info.uid !== ME) {
        return words("foreign_ancestor", { path: dir, ancestor: prefix, uid: info.uid, me: ME });
      }
      if (info.isDirectory() && (info.mode & 0o022) !== 0 && (info.mode & 0o1000) === 0) {
        return words("open_ancestor", { path: dir, ancestor: prefix, mode: modeText(info.mode) });
      }
    }
  }
  return null;
}

// The directory, modal-v1 and the queue folder as last found usable, by
// device and inode: while they and the folders above stay safe, only this
// user (or root) could make them unsafe again, so the folders above and the
// making of missing ones are looked at again only when one of these changes.
const vetted = new Map<string, string>();

/** The folders' identity when each is a usable directory now; null otherwise. */
function usableIdentity(dirs: string[]): string | null {
  const ids: string[] = [];
  for (const dir of dirs) {
    const info = fs.lstatSync(dir, { throwIfNoEntry: false });
    if (!info || directoryProblem(dir, info) !== null) return null;
    ids.push(`${info.dev}:${info.ino}`);
  }
  return ids.join(" ");
}

/** Checked at the start of every call, as the bridge checks it; the folders are made 0700 when missing. */
export function checkDirectory(comm: string, queue: string): void {
  const dirs = [comm, `${comm}/modal-v1`, queue];
  const key = `${comm}\0${queue}`;
  const known = vetted.get(key);
  if (known !== undefined && usableIdentity(dirs) === known) return;
  vetted.delete(key);
  let problem: string | null;
  try {
    // The directory's own fault is named first, as the bridge names it;
    // nothing is made inside an unsafe folder.
    let above = existingAncestorProblem(comm);
    if (above === null) {
      fs.mkdirSync(parentOf(comm), { recursive: true }); // missing parents: the usual mode
      above = ancestorProblem(comm);
    }
    problem = exists(comm) ? directoryProblem(comm) : above;
    for (const dir of dirs) {
      problem = problem ?? above;
      if (problem) break;
      try {
        fs.mkdirSync(dir, { mode: 0o700 });
      } catch (e) {
        if (errorCode(e) !== "EEXIST") throw e;
      }
      problem = directoryProblem(dir);
    }
  } catch (e) {
    problem = `${comm} cannot be examined: ${e instanceof Error ? e.message : String(e)}`;
  }
  if (problem) {
    throw new ExchangeRefusal("comm",
      `Communication directory refused (the Drapix bridge refuses it too and serves nothing there): ${problem}.`);
  }
  const identity = usableIdentity(dirs);
  if (identity !== null) vetted.set(key, identity);
}

let writerStart: string | null | undefined;
/** This process as the bridge checks it: its pid and start time. */
export function writer(): JsonObject {
  if (writerStart === undefined) {
    try {
      const stat = fs.readFileSync("/proc/self/stat", "latin1");
      writerStart = stat.slice(stat.lastIndexOf(")") + 1).trim().split(/\s+/)[19] ?? null;
    } catch {
      writerStart = null;
    }
  }
  return { pid: process.pid, start: writerStart };
}

/**
 * The text of a file at one of our names; null when absent. Anything but a
 * regular file of this user with one link is refused unread, and a file that
 * grows while read stops at the cap.
 */
export function readOurs(file: string, cap = MAX_REPLY_BYTES): string | null {
  // Absent is the usual answer while a reply is awaited: no exception for it.
  if (!exists(file)) return null;
  let fd: number;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  } catch (e) {
    if (errorCode(e) === "ENOENT") return null;
    if (errorCode(e) === "ELOOP") throw new ExchangeRefusal("bad_reply", `${file} is a link; it was not read.`);
    throw new ExchangeRefusal("bad_reply", `${file} cannot be read: ${String(e)}`);
  }
  try {
    const info = fs.fstatSync(fd);
    if (!info.isFile()) throw new ExchangeRefusal("bad_reply", `${file} is not a regular file; it was not read.`);
    if (info.uid !== ME) {
      throw new ExchangeRefusal("bad_reply", `${file} belongs to uid ${info.uid}, not to this user (uid ${ME}); it was not read.`);
    }
    if (info.nlink !== 1) throw new ExchangeRefusal("bad_reply", `${file} has ${info.nlink} names (a hard link); it was not read.`);
    const chunks: Buffer[] = [];
    let size = 0;
    while (size <= cap) {
      // Sized from the file, then in small steps should it grow: a 1 MiB
      // buffer for each reply cost a collection each.
      const want = chunks.length === 0 ? Math.min(info.size + 1, cap + 1) : Math.min(64 * 1024, cap + 1 - size);
      const chunk = Buffer.allocUnsafe(want);
      const n = fs.readSync(fd, chunk, 0, chunk.length, null);
      if (n === 0) break;
      chunks.push(chunk.subarray(0, n));
      size += n;
      // Short of what was asked: the end of the file (a regular one), no need to ask again.
      if (n < want) break;
    }
    if (size > cap) throw new ExchangeRefusal("bad_reply", `${file} is larger than ${cap >> 20} MiB; it was not read.`);
    return Buffer.concat(chunks, size).toString("utf8");
  } finally {
    fs.closeSync(fd);
  }
}

export function removeQuietly(file: string): void {
  try {
    fs.unlinkSync(file);
  } catch {
    // already gone
  }
}

export function exists(file: string): boolean {
  try {
    // Absence is the usual answer here: no exception for it.
    return fs.lstatSync(file, { throwIfNoEntry: false }) !== undefined;
  } catch {
    return false;
  }
}

/** Written under an exclusive temporary name, then renamed: the file appears complete; the temporary file never stays. */
export function writeAtomically(file: string, tmp: string, text: string): void {
  const fd = fs.openSync(tmp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL
    | fs.constants.O_NOFOLLOW, 0o600);
  try {
    try {
      fs.writeFileSync(fd, text, "utf8");
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, file);
  } catch (e) {
    removeQuietly(tmp);
    throw e;
  }
}
