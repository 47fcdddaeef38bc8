// The stdio transport: one JSON-RPC message per line. A line that is too
// long, not JSON, or not JSON-RPC never ends the server: it gets a JSON-RPC
// error when an id can be read from it, one line on stderr otherwise.
import type { Transport } from "@modelcontextprotocol/sdk/shared/transport.js";
import { ErrorCode, type JSONRPCMessage, JSONRPCMessageSchema, type RequestId } from "@modelcontextprotocol/sdk/types.js";
import { markSerialising, noteReceived, now, timingOn } from "./timing.js";

export const MAX_LINE_BYTES = 10 * 1024 * 1024;
// Where the id of a line that is too long is looked for.
const HEAD_BYTES = 4096;

/**
 * The top-level "id" of a JSON object's text, read without parsing the whole
 * (the text may be cut or broken further on); null when there is none to read.
 */
export function readId(text: string): RequestId | null {
  const start = text.search(/\S/);
  if (start < 0 || text[start] !== "{") return null;
  let depth = 0;
  let key: string | null = null;
  let value = false; // after a key's ':' at the top level
  for (let i = start; i < text.length; i += 1) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === "\\" ? 2 : 1;
      if (j >= text.length) return null;
      let s: unknown;
      try {
        s = JSON.parse(text.slice(i, j + 1));
      } catch {
        return null;
      }
      if (depth === 1 && value) {
        if (key === "id") return s as string;
        value = false;
      } else if (depth === 1) {
        key = s as string;
      }
      i = j;
    } else if (c === "{" || c === "[") {
      if (depth === 1 && value && key === "id") return null;
      depth += 1;
    } else if (c === "}" || c === "]") {
      depth -= 1;
      if (depth === 0) return null;
    } else if (depth === 1 && c === ":") {
      value = true;
    } else if (depth === 1 && c === ",") {
      key = null;
      value = false;
    } else if (depth === 1 && value && key === "id" && /[-\d]/.test(c)) {
      const number = /^-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?(?=\s*[,}])/.exec(text.slice(i));
      return number ? Number(number[0]) : null;
    } else if (depth === 1 && value && key === "id" && /\S/.test(c)) {
      return null; // null, true, false: not an id
    }
  }
  return null;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export class LineTransport implements Transport {
  onclose?: () => void;
  onerror?: (error: Error) => void;
  onmessage?: (message: JSONRPCMessage) => void;
  private parts: Buffer[] = [];
  private size = 0;
  private tooLong = false;
  private head = "";
  private closed = false;

  constructor(
    private readonly input: NodeJS.ReadableStream = process.stdin,
    private readonly output: NodeJS.WritableStream = process.stdout,
    private readonly log: (line: string) => void = (line) => { process.stderr.write(`sarnet-mcp: ${line}\n`); },
    private readonly maxLine = MAX_LINE_BYTES,
  ) {}

  private readonly onData = (chunk: Buffer | string): void => {
    const arrived = timingOn ? now() : 0;
    let data = typeof chunk === "string" ? Buffer.from(chunk, "utf8") : chunk;
    for (let end = data.indexOf(0x0a); end >= 0; end = data.indexOf(0x0a)) {
      this.append(data.subarray(0, end));
      this.finishLine(arrived);
      data = data.subarray(end + 1);
    }
    this.append(data);
  };

  private readonly onInputError = (error: Error): void => {
    this.onerror?.(error);
  };

  // A client that went away makes the next write fail (EPIPE): the connection
  // is over, and the server shuts down as it does when its input ends.
  private readonly onOutputError = (error: Error): void => {
    if (this.closed) return;
    this.log(`the client stopped reading (${error.message}); shutting down`);
    void this.close();
  };

  async start(): Promise<void> {
    this.input.on("data", this.onData);
    this.input.on("error", this.onInputError);
    this.output.on("error", this.onOutputError);
  }

  private append(part: Buffer): void {
    if (part.length === 0) return;
    if (!this.tooLong && this.size + part.length <= this.maxLine) {
      this.parts.push(part);
      this.size += part.length;
      return;
    }
    if (!this.tooLong) {
      // Only the start is kept, to read an id from.
      this.head = Buffer.concat([...this.parts, part]).subarray(0, HEAD_BYTES).toString("utf8");
      this.parts = [];
      this.tooLong = true;
    }
    this.size += part.length;
  }

  private finishLine(arrived: number): void {
    const tooLong = this.tooLong;
    const size = this.size;
    const text = tooLong ? this.head : Buffer.concat(this.parts).toString("utf8");
    this.parts = [];
    this.size = 0;
    this.tooLong = false;
    this.head = "";
    if (tooLong) {
      this.refuse(readId(text), ErrorCode.InvalidRequest,
        `the message is ${size} bytes long; at most ${this.maxLine} bytes a line are read`);
      return;
    }
    const line = text.replace(/\r$/, "");
    if (line.trim() === "") return;
    let value: unknown;
    try {
      value = JSON.parse(line);
    } catch (e) {
      this.refuse(readId(line), ErrorCode.ParseError, `the line is not JSON (${e instanceof Error ? e.message : String(e)})`);
      return;
    }
    const message = JSONRPCMessageSchema.safeParse(value);
    if (message.success) {
      noteReceived("id" in message.data && "method" in message.data ? message.data.id : undefined, arrived);
      this.onmessage?.(message.data);
      return;
    }
    const id = isObject(value) && (typeof value.id === "string" || typeof value.id === "number") ? value.id : null;
    const why = !isObject(value) ? "it is not a JSON object"
      : value.jsonrpc !== "2.0" ? 'it lacks "jsonrpc": "2.0"'
      : "method" in value && typeof value.method !== "string" ? '"method" is not a string'
      : "it is neither a request, a notification nor a response";
    this.refuse(id, ErrorCode.InvalidRequest, `not a JSON-RPC 2.0 message: ${why}`);
  }

  private refuse(id: RequestId | null, code: number, why: string): void {
    if (id === null) {
      this.log(`ignored a line from the client: ${why}`);
      return;
    }
    void this.send({ jsonrpc: "2.0", id, error: { code, message: `Invalid message: ${why}.` } });
  }

  send(message: JSONRPCMessage): Promise<void> {
    return new Promise((resolve) => {
      if (this.closed) {
        resolve();
        return;
      }
      markSerialising(message);
      // A write that fails resolves too: onOutputError closes the connection.
      if (this.output.write(JSON.stringify(message) + "\n", () => resolve())) resolve();
    });
  }

  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    this.input.off("data", this.onData);
    this.input.off("error", this.onInputError);
    // The listener stays: a write already under way may still fail.
    this.parts = [];
    this.onclose?.();
  }
}
