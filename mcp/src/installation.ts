// Where this server is installed, and what follows from it: its version (the
// package.json beside dist/) and the accessibility helper it uses by default.
// The same dist/ runs from a build folder, an npm package and a bundle.
import * as fs from "node:fs";
import * as path from "node:path";
import { fileURLToPath } from "node:url";

/** The package's folder: the one holding dist/ and package.json. */
export const PACKAGE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

export const HELPER_NAME = "drapix_ui";

export function packageVersion(dir = PACKAGE_DIR): string {
  try {
    const meta: unknown = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8"));
    const version = typeof meta === "object" && meta !== null ? (meta as { version?: unknown }).version : undefined;
    if (typeof version === "string" && version) return version;
  } catch {
    // A package.json that is missing or not JSON leaves the version unknown.
  }
  return "unknown";
}

export function executable(file: string): boolean {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

/**
 * Whether the package's folder is a build folder's mcp/ (BUILD/mcp beside
 * BUILD/CMakeCache.txt). Only there is BUILD/drapix_ui ours: beside an
 * installed package lies node_modules/, where any package may be named so.
 */
export function inBuildFolder(dir = PACKAGE_DIR): boolean {
  try {
    return fs.lstatSync(path.join(dir, "..", "CMakeCache.txt")).isFile();
  } catch {
    return false;
  }
}

/**
 * The places a helper is looked for, in order: bin/ of the package (where a
 * bundle carries it), then, for a server built in a build folder only, that
 * folder's helper (BUILD/mcp/dist beside BUILD/drapix_ui), then PATH.
 */
export function helperCandidates(dir = PACKAGE_DIR, searchPath = process.env.PATH ?? ""): string[] {
  const places = [path.join(dir, "bin", HELPER_NAME)];
  if (inBuildFolder(dir)) places.push(path.join(dir, "..", HELPER_NAME, HELPER_NAME));
  for (const folder of searchPath.split(path.delimiter)) {
    if (path.isAbsolute(folder)) places.push(path.join(folder, HELPER_NAME));
  }
  return places.map((p) => path.resolve(p));
}

/**
 * The first helper that is there. When none is, the place it belongs: the
 * build folder's for a server built in one (it may be built later), else the
 * package's bin/.
 */
export function defaultHelper(dir = PACKAGE_DIR, candidates = helperCandidates(dir)): { path: string; found: boolean } {
  const found = candidates.find(executable);
  if (found) return { path: found, found: true };
  const place = inBuildFolder(dir) ? path.join(dir, "..", HELPER_NAME, HELPER_NAME) : path.join(dir, "bin", HELPER_NAME);
  return { path: path.resolve(place), found: false };
}
