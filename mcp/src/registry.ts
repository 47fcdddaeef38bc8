// The tool list on the SDK's low-level server: argument schemas refuse keys
// they do not name, invalid arguments are a JSON-RPC error (-32602) naming
// the field, and every tool declares the shape of its structured content.
import type { Server } from "@modelcontextprotocol/sdk/server/index.js";
import type { RequestHandlerExtra } from "@modelcontextprotocol/sdk/shared/protocol.js";
import {
  type CallToolResult, CallToolRequestSchema, ErrorCode, ListToolsRequestSchema, type ServerNotification,
  type ServerRequest, type Tool, type ToolAnnotations,
} from "@modelcontextprotocol/sdk/types.js";
import { z } from "zod";
import { compiled, shapeIssues } from "./compiled_shapes.js";
import { portableSchema } from "./json_schema.js";
import { callMarks, markLast, startMarks, TIMING_KEY } from "./timing.js";

export type Extra = RequestHandlerExtra<ServerRequest, ServerNotification>;

export interface ToolDefinition<Shape extends z.ZodRawShape> {
  name: string;
  title: string;
  description: string;
  input: Shape;
  /** The structured content's shape, an object: checked on every result. */
  output: z.ZodObject;
  annotations: ToolAnnotations;
  run(args: z.output<z.ZodObject<Shape>>, extra: Extra): Promise<CallToolResult>;
}

/** A tool with its argument type erased, so tools of every shape share one list. */
export interface ServedTool {
  name: string;
  listing: Tool;
  input: z.ZodType;
  output: z.ZodType;
  run(args: unknown, extra: Extra): Promise<CallToolResult>;
}

/** A JSON-RPC error the SDK passes through with its own code. */
class ProtocolError extends Error {
  constructor(readonly code: number, message: string, readonly data?: unknown) {
    super(message);
  }
}

/** The arguments' JSON Schema as tools/list carries it. */
function inputSchema(input: z.ZodObject): Tool["inputSchema"] {
  return portableSchema(z.toJSONSchema(input, { target: "draft-7", io: "input" }) as Record<string, unknown>) as
    Tool["inputSchema"];
}

// Of the structured content tools/list says only that it is an object. Its
// keys are in the tool's description and in every result's text, which is
// what a model reads; a client that checks structuredContent against the
// listed schema still can, and the server checks every result against the
// whole zod shape before it is sent. Listed, the keys took 2 KB of the list.
const OUTPUT_LISTING: Tool["outputSchema"] = { type: "object" };

// The protocol's defaults of the hints: a hint that equals its default says nothing.
const DEFAULT_HINTS: ToolAnnotations = { readOnlyHint: false, destructiveHint: true, idempotentHint: false,
  openWorldHint: true };

/** The hints as tools/list carries them: those that differ from the protocol's defaults. */
function listedHints(annotations: ToolAnnotations): ToolAnnotations {
  return Object.fromEntries(Object.entries(annotations).filter(([key, value]) =>
    DEFAULT_HINTS[key as keyof ToolAnnotations] !== value)) as ToolAnnotations;
}

export function defineTool<Shape extends z.ZodRawShape>(tool: ToolDefinition<Shape>): ServedTool {
  const input = z.strictObject(tool.input);
  return {
    name: tool.name,
    listing: {
      name: tool.name, title: tool.title, description: tool.description,
      inputSchema: inputSchema(input), outputSchema: OUTPUT_LISTING,
      // The title once, at the top: annotations.title is its older place.
      annotations: listedHints(tool.annotations),
    },
    input,
    output: tool.output,
    run: (args, extra) => tool.run(args as z.output<z.ZodObject<Shape>>, extra),
  };
}

/** "value": expected number, received string; unknown argument "foo" (takes label, value). */
export function describeIssues(issues: readonly z.core.$ZodIssue[], known: string[]): string {
  return issues.map((issue) => {
    if (issue.code === "unrecognized_keys" && issue.path.length === 0) {
      const keys = issue.keys.map((k) => `"${k}"`).join(", ");
      return `unknown argument ${keys} (it takes ${known.length ? known.join(", ") : "no arguments"})`;
    }
    const field = issue.path.length ? issue.path.map(String).join(".") : "arguments";
    return `"${field}": ${issue.message}`;
  }).join("; ");
}

function fieldsOf(issues: readonly z.core.$ZodIssue[]): string[] {
  const fields = issues.flatMap((issue) => issue.code === "unrecognized_keys" && issue.path.length === 0
    ? issue.keys : [issue.path.map(String).join(".") || "arguments"]);
  return [...new Set(fields)];
}

/** Installs tools/list and tools/call for these tools on the server. */
export function serveTools(server: Server, tools: ServedTool[]): void {
  const byName = new Map(tools.map((tool) => [tool.name, tool]));
  server.setRequestHandler(ListToolsRequestSchema, () => ({ tools: tools.map((tool) => tool.listing) }));
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const tool = byName.get(request.params.name);
    if (!tool) {
      throw new ProtocolError(ErrorCode.InvalidParams,
        `Unknown tool "${request.params.name}"; the tools are ${tools.map((t) => t.name).join(", ")}.`);
    }
    const parsed = compiled(tool.input).safeParse(request.params.arguments ?? {});
    if (!parsed.success) {
      const known = Object.keys(tool.listing.inputSchema.properties ?? {});
      throw new ProtocolError(ErrorCode.InvalidParams,
        `Invalid arguments for ${tool.name}: ${describeIssues(parsed.error.issues, known)}.`,
        { tool: tool.name, fields: fieldsOf(parsed.error.issues) });
    }
    const marks = startMarks(extra.requestId);
    if (marks) callMarks.set(extra, marks);
    const result = await tool.run(parsed.data, extra);
    if (!result.isError) {
      // A result that breaks its own declared shape is this server's fault; say so rather than send it.
      const issues = shapeIssues(tool.output, result.structuredContent);
      if (issues.length) {
        return { isError: true, content: [{ type: "text", text: `Sarnet's MCP server built a ${tool.name} result that `
          + `does not match the tool's output schema (${describeIssues(issues, [])}); this is a fault of the server.` }] };
      }
    }
    if (marks) {
      markLast(marks, "built");
      return { ...result, _meta: { ...result._meta, [TIMING_KEY]: marks } };
    }
    return result;
  });
}
