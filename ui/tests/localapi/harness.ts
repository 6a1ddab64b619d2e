// Starts the real local API server over its fake backend and speaks HTTP to it with any Host.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import http from "node:http";
import { createInterface } from "node:readline";

export const HARNESS = process.env.QM_LOCALAPI_HARNESS ?? "";

export interface Harness {
  port: number;
  token: string;
  host: string;
  stop(): Promise<void>;
}

export async function startHarness(args: string[] = []): Promise<Harness> {
  const child: ChildProcess = spawn(HARNESS, args, { stdio: ["ignore", "pipe", "ignore"], env: { ...process.env, QM_HARNESS_QUIET: "1" } });
  const line = await new Promise<string>((resolve, reject) => {
    const rl = createInterface({ input: child.stdout! });
    rl.once("line", (l) => {
      rl.close();
      resolve(l);
    });
    child.once("exit", (code) => reject(new Error(`harness exited with ${code}`)));
  });
  const [hostport, token] = line.trim().split(" ");
  const port = Number(hostport.split(":")[1]);
  return {
    port,
    token,
    host: `127.0.0.1:${port}`,
    stop: () =>
      new Promise<void>((resolve) => {
        child.once("exit", () => resolve());
        child.kill("SIGTERM");
      }),
  };
}

export function routerTable(): { path: string; method: string; operationId: string }[] {
  const out = spawnSync(HARNESS, ["--routes"], { encoding: "utf8" });
  return JSON.parse(out.stdout);
}

export interface Reply {
  status: number;
  headers: http.IncomingHttpHeaders;
  body: string;
}

export function request(
  port: number,
  method: string,
  path: string,
  options: { headers?: Record<string, string>; body?: string } = {},
): Promise<Reply> {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port, method, path, headers: { host: `127.0.0.1:${port}`, connection: "close", ...options.headers } },
      (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks).toString("utf8") }));
      },
    );
    req.on("error", reject);
    if (options.body !== undefined) req.write(options.body);
    req.end();
  });
}
