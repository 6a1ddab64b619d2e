// The OpenAPI document against the server it describes: it validates as OpenAPI 3.0.3, names
// exactly the router's operations, and every operation answers, with valid input and with each
// documented error, bodies that validate against the document's schemas and statuses it lists.
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv from "ajv";
import addFormats from "ajv-formats";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { request, routerTable, startHarness, type Harness, type Reply } from "./harness";

type Json = any; // eslint-disable-line @typescript-eslint/no-explicit-any

interface Drive {
  method: string;
  path: string;
  body?: unknown;
  bodyOptional?: boolean;
}

// One valid request per operation, in an order where each finds what it needs (key 102 runs
// before its IP is changed).
const VALID: Record<string, Drive> = {
  getStatus: { method: "GET", path: "/v1/status" },
  getAccount: { method: "GET", path: "/v1/account" },
  listKeys: { method: "GET", path: "/v1/keys?refresh=true" },
  getKey: { method: "GET", path: "/v1/keys/101" },
  updateKeyNote: { method: "PATCH", path: "/v1/keys/101", body: { note: "Máy bán hàng" } },
  startKeys: { method: "POST", path: "/v1/keys/start", body: { ids: [101, 102] } },
  startKey: { method: "POST", path: "/v1/keys/102/start", bodyOptional: true },
  getKeyIp: { method: "GET", path: "/v1/keys/102/ip?check=true" },
  changeKeyIp: { method: "POST", path: "/v1/keys/102/change-ip", bodyOptional: true },
  changeKeysIp: { method: "POST", path: "/v1/keys/change-ip", body: { ids: [101, 999] } },
  setKeyAutoRotate: { method: "PUT", path: "/v1/keys/101/auto-rotate", body: { intervalSeconds: 120 } },
  setKeysAutoRotate: { method: "PUT", path: "/v1/keys/auto-rotate", body: { ids: [101, 102], intervalSeconds: null } },
  listPorts: { method: "GET", path: "/v1/ports" },
  enableSystemProxy: { method: "PUT", path: "/v1/system-proxy", body: { keyId: 101 } },
  getSystemProxy: { method: "GET", path: "/v1/system-proxy" },
  disableSystemProxy: { method: "DELETE", path: "/v1/system-proxy" },
  stopKey: { method: "POST", path: "/v1/keys/101/stop" },
  stopKeys: { method: "POST", path: "/v1/keys/stop", body: { ids: [102] } },
  listProvinces: { method: "GET", path: "/v1/provinces" },
  getPricing: { method: "GET", path: "/v1/pricing" },
  getTopup: { method: "GET", path: "/v1/topup?amount=50000" },
  listDeposits: { method: "GET", path: "/v1/deposits?page=1&limit=20" },
  redeemGiftCode: { method: "POST", path: "/v1/gift-code/redeem", body: { code: "QUA-TANG" } },
  buyKeys: { method: "POST", path: "/v1/keys/buy", body: { keyType: "VIP", quantity: 2, duration: 30 } },
  renewKey: { method: "POST", path: "/v1/keys/103/renew", body: { duration: 5 } },
};

// Requests that each documented 400 and 404 answers to.
const BAD_REQUEST: Record<string, Drive> = {
  listKeys: { method: "GET", path: "/v1/keys?refresh=yes" },
  getKey: { method: "GET", path: "/v1/keys/0" },
  updateKeyNote: { method: "PATCH", path: "/v1/keys/101", body: {} },
  startKeys: { method: "POST", path: "/v1/keys/start", body: { ids: [] } },
  stopKeys: { method: "POST", path: "/v1/keys/stop", body: {} },
  changeKeysIp: { method: "POST", path: "/v1/keys/change-ip", body: { ids: [0] } },
  setKeysAutoRotate: { method: "PUT", path: "/v1/keys/auto-rotate", body: { ids: [1] } },
  buyKeys: { method: "POST", path: "/v1/keys/buy", body: { keyType: "GOLD" } },
  startKey: { method: "POST", path: "/v1/keys/101/start", body: { provinceId: -1 } },
  stopKey: { method: "POST", path: "/v1/keys/abc/stop" },
  changeKeyIp: { method: "POST", path: "/v1/keys/102/change-ip", body: { provinceId: "x" } },
  getKeyIp: { method: "GET", path: "/v1/keys/102/ip?check=1" },
  setKeyAutoRotate: { method: "PUT", path: "/v1/keys/101/auto-rotate", body: { intervalSeconds: 86401 } },
  renewKey: { method: "POST", path: "/v1/keys/101/renew", body: { duration: 0 } },
  listPorts: { method: "GET", path: "/v1/ports?format=xml" },
  enableSystemProxy: { method: "PUT", path: "/v1/system-proxy", body: { keyId: 0 } },
  getTopup: { method: "GET", path: "/v1/topup?amount=10" },
  listDeposits: { method: "GET", path: "/v1/deposits?page=-1" },
  redeemGiftCode: { method: "POST", path: "/v1/gift-code/redeem", body: { code: "  " } },
};
const NOT_FOUND: Record<string, Drive> = {
  getKey: { method: "GET", path: "/v1/keys/999" },
  updateKeyNote: { method: "PATCH", path: "/v1/keys/999", body: { note: "x" } },
  startKey: { method: "POST", path: "/v1/keys/999/start" },
  stopKey: { method: "POST", path: "/v1/keys/999/stop" },
  changeKeyIp: { method: "POST", path: "/v1/keys/999/change-ip" },
  getKeyIp: { method: "GET", path: "/v1/keys/999/ip" },
  setKeyAutoRotate: { method: "PUT", path: "/v1/keys/999/auto-rotate", body: { intervalSeconds: 0 } },
  renewKey: { method: "POST", path: "/v1/keys/999/renew", body: { duration: 1 } },
  enableSystemProxy: { method: "PUT", path: "/v1/system-proxy", body: { keyId: 999 } },
};
// The backend operation whose failure each route passes on, and the request that reaches it.
const FAILS_THROUGH: Record<string, { operation: string; drive?: Drive }> = {
  getAccount: { operation: "account" },
  listKeys: { operation: "list_keys" },
  getKey: { operation: "get_key" },
  updateKeyNote: { operation: "set_note" },
  startKey: { operation: "start_key" },
  stopKey: { operation: "stop_key" },
  changeKeyIp: { operation: "change_ip", drive: { method: "POST", path: "/v1/keys/101/change-ip" } },
  getKeyIp: { operation: "check_ip", drive: { method: "GET", path: "/v1/keys/101/ip?check=true" } },
  setKeyAutoRotate: { operation: "set_auto_rotate" },
  startKeys: { operation: "start_keys", drive: { method: "POST", path: "/v1/keys/start", body: { ids: [101], startPort: 30001 } } },
  buyKeys: { operation: "buy_keys" },
  renewKey: { operation: "renew_key" },
  listPorts: { operation: "list_keys" },
  enableSystemProxy: { operation: "enable_system_proxy" },
  disableSystemProxy: { operation: "disable_system_proxy" },
  listProvinces: { operation: "provinces" },
  getPricing: { operation: "pricing" },
  getTopup: { operation: "bank_info" },
  listDeposits: { operation: "deposits" },
  redeemGiftCode: { operation: "redeem_gift" },
};
const CODE_OF: Record<number, string> = {
  402: "INSUFFICIENT_BALANCE", 409: "KEY_NOT_RUNNING", 429: "RATE_LIMITED", 500: "SYSTEM_PROXY_ERROR",
  502: "QUILLMARK_UNREACHABLE", 503: "NO_IP_AVAILABLE",
};

// OpenAPI 3.0 schemas as JSON Schema: `nullable` adds null, example texts are annotations.
function toJsonSchema(schema: Json): Json {
  if (Array.isArray(schema)) return schema.map(toJsonSchema);
  if (schema === null || typeof schema !== "object") return schema;
  const out: Json = {};
  for (const [key, value] of Object.entries(schema)) {
    if (key === "nullable" || key === "example") continue;
    out[key] = key === "properties" ? Object.fromEntries(Object.entries(value as object).map(([k, v]) => [k, toJsonSchema(v)])) : toJsonSchema(value);
  }
  if (out.$ref) out.$ref = `openapi${out.$ref}`;
  return schema.nullable ? { anyOf: [{ type: "null" }, out] } : out;
}

function sortedDeep(value: Json, at = "$"): string | null {
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) {
      const bad = sortedDeep(value[i], `${at}[${i}]`);
      if (bad) return bad;
    }
  } else if (value && typeof value === "object") {
    const keys = Object.keys(value);
    for (let i = 1; i < keys.length; i++)
      if (Buffer.compare(Buffer.from(keys[i - 1]), Buffer.from(keys[i])) >= 0) return `${at}: ${keys[i - 1]} before ${keys[i]}`;
    for (const k of keys) {
      const bad = sortedDeep(value[k], `${at}.${k}`);
      if (bad) return bad;
    }
  }
  return null;
}

let harness: Harness;
let doc: Json;
let ajv: Ajv;
const operations: Record<string, { method: string; path: string; op: Json }> = {};
const seen: Record<string, Set<number>> = {};

function send(h: Harness, drive: Drive, extra: { headers?: Record<string, string>; rawBody?: string } = {}): Promise<Reply> {
  const headers: Record<string, string> = { authorization: `Bearer ${h.token}`, ...extra.headers };
  let body = extra.rawBody;
  if (body === undefined && drive.body !== undefined) body = JSON.stringify(drive.body);
  if (body !== undefined && !headers["content-type"]) headers["content-type"] = "application/json";
  return request(h.port, drive.method, drive.path, { headers, body });
}

function check(operationId: string, reply: Reply) {
  const { op } = operations[operationId];
  (seen[operationId] ??= new Set()).add(reply.status);
  const documented = op.responses[String(reply.status)];
  expect(documented, `${operationId} answered ${reply.status}, which the document does not list: ${reply.body}`).toBeDefined();
  if (reply.status === 200) {
    const type = String(reply.headers["content-type"]);
    if (type.startsWith("text/plain")) {
      expect(documented.content["text/plain"]).toBeDefined();
      return;
    }
    const schema = toJsonSchema(documented.content["application/json"].schema);
    const ok = ajv.validate(schema, JSON.parse(reply.body));
    expect(ok, `${operationId} 200 body: ${ajv.errorsText()} in ${reply.body.slice(0, 400)}`).toBe(true);
  } else {
    const body = JSON.parse(reply.body);
    expect(ajv.validate({ $ref: "openapi#/components/schemas/Error" }, body), ajv.errorsText()).toBe(true);
    expect(body.statusCode).toBe(reply.status);
  }
}

beforeAll(async () => {
  harness = await startHarness(["--fixture", "purchases"]);
  const reply = await request(harness.port, "GET", "/openapi.json");
  doc = JSON.parse(reply.body);
  ajv = new Ajv({ strict: false, allErrors: true });
  addFormats(ajv);
  for (const f of ["int32", "int64", "double"]) ajv.addFormat(f, true);
  ajv.addSchema({ $id: "openapi", components: { schemas: toJsonSchema(doc.components.schemas) } });
  for (const [path, item] of Object.entries(doc.paths as Record<string, Json>))
    for (const [method, op] of Object.entries(item as Record<string, Json>)) operations[op.operationId] = { method, path, op };
});
afterAll(async () => {
  await harness?.stop();
});

describe("the document", () => {
  it("validates as OpenAPI 3.0.3", async () => {
    const result = await new Validator().validate(doc);
    expect(result.errors).toBeUndefined();
    expect(result.valid).toBe(true);
    expect(doc.openapi).toBe("3.0.3");
  });

  it("lists exactly the router's paths and operations", () => {
    const routed = routerTable().map((r) => `${r.method} ${r.path} ${r.operationId}`).sort();
    const documented = Object.entries(operations).map(([id, o]) => `${o.method.toUpperCase()} ${o.path} ${id}`).sort();
    expect(documented).toEqual(routed);
    expect(Object.keys(doc.paths)).toHaveLength(22);
    expect(documented).toHaveLength(25);
  });

  it("has its tags, schemas and shared responses, members in byte order", () => {
    expect(doc.tags.map((t: Json) => t.name)).toEqual(["Ứng dụng", "Key", "Cổng local", "Đổi IP", "Proxy toàn máy", "Nạp tiền", "Mua & gia hạn"]);
    expect(Object.keys(doc.components.schemas)).toHaveLength(30);
    expect(Object.keys(doc.components.responses)).toHaveLength(7);
    expect(doc.components.securitySchemes.bearerAuth.bearerFormat).toBe("qml_…");
    expect(sortedDeep(doc)).toBeNull();
    for (const name of Object.keys(doc.components.schemas).filter((n) => n.endsWith("Body")))
      expect(doc.components.schemas[name].additionalProperties, name).toBe(false);
  });

  it("names this server for the Host it was asked through", async () => {
    for (const host of [`localhost:${harness.port}`, `127.0.0.1:${harness.port}`]) {
      const reply = await request(harness.port, "GET", "/openapi.json", { headers: { host } });
      expect(JSON.parse(reply.body).servers).toEqual([{ url: `http://${host}`, description: "Quillmark Desktop trên máy này" }]);
    }
  });

  it("lets a stopped key's null stats validate", () => {
    expect(ajv.validate({ $ref: "openapi#/components/schemas/ForwarderStats" }, null)).toBe(false);
    const key = { $ref: "openapi#/components/schemas/Key" };
    const stopped = {
      id: 1, keyType: "NORMAL", maskedKey: "pk…", note: null, isActive: true, expired: false, expiredAt: null, createdAt: null,
      running: false, port: null, httpProxy: null, socks5Proxy: null, systemProxy: false, upstream: null, upstreamUnknown: false, publicIp: null,
      checkingIp: false, province: null, canChangeAt: null, changeWaitSeconds: 0, changing: false, autoRotateSeconds: null,
      nextAutoChangeAt: null, stats: null,
    };
    expect(ajv.validate(key, stopped), ajv.errorsText()).toBe(true);
  });
});

describe("request bodies", () => {
  // What the document admits for a note or an auto-rotation period is what the route takes.
  it("of the note and auto-rotation routes are admitted exactly when the route accepts them", async () => {
    const note = (body: unknown): [string, Drive] => ["updateKeyNote", { method: "PATCH", path: "/v1/keys/101", body }];
    const rotate = (body: unknown): [string, Drive] => ["setKeyAutoRotate", { method: "PUT", path: "/v1/keys/101/auto-rotate", body }];
    const rotateMany = (body: unknown): [string, Drive] => ["setKeysAutoRotate", { method: "PUT", path: "/v1/keys/auto-rotate", body }];
    const cases: [string, Drive][] = [
      note({ note: "  Shop 1  " }),
      note({ note: "" }),
      note({ note: null }),
      note({}),
      ...[0, null, 10, 65, 86400, 86401, -5].map((intervalSeconds) => rotate({ intervalSeconds })),
      rotate({}),
      ...[null, 10, 86400, 86401].map((intervalSeconds) => rotateMany({ ids: [101], intervalSeconds })),
      rotateMany({ ids: [101] }),
    ];
    for (const [id, drive] of cases) {
      const admitted = ajv.validate(toJsonSchema(operations[id].op.requestBody.content["application/json"].schema), drive.body);
      const reply = await send(harness, drive);
      expect(reply.status, `${id} ${JSON.stringify(drive.body)}: ${reply.body}`).toBe(admitted ? 200 : 400);
    }
  });
});

describe("every operation", () => {
  it("answers valid requests with bodies of its schemas", async () => {
    for (const [id, drive] of Object.entries(VALID)) {
      check(id, await send(harness, drive));
      if (drive.bodyOptional) check(id, await send(harness, drive, { rawBody: "" }));
    }
    // Dry runs quote; the text form of the port list.
    check("buyKeys", await send(harness, { method: "POST", path: "/v1/keys/buy", body: { keyType: "VIP_1H", duration: 3, dryRun: true } }));
    check("renewKey", await send(harness, { method: "POST", path: "/v1/keys/101/renew", body: { dryRun: true } }));
    check("listPorts", await send(harness, { method: "GET", path: "/v1/ports?format=txt" }));
  });

  it("answers each documented error", async () => {
    for (const [id, { op }] of Object.entries(operations)) {
      const drive = VALID[id];
      check(id, await send(harness, drive, { headers: { authorization: "" } }));
      check(id, await send(harness, drive, { headers: { host: "evil.example" } }));
      if (BAD_REQUEST[id]) check(id, await send(harness, BAD_REQUEST[id]));
      if (NOT_FOUND[id]) check(id, await send(harness, NOT_FOUND[id]));
      if (op.requestBody) {
        check(id, await send(harness, drive, { rawBody: " ".repeat(70000) }));
        check(id, await send(harness, drive, { rawBody: '{"x":1}', headers: { "content-type": "text/plain" } }));
      }
    }
    // Errors that come from the application: the backend is told to fail.
    for (const [id, { op }] of Object.entries(operations)) {
      const through = FAILS_THROUGH[id];
      for (const status of Object.keys(op.responses).map(Number)) {
        if (seen[id]?.has(status)) continue;
        if (status === 501) {
          const h = await startHarness(["--fixture", "no-system-proxy"]);
          check(id, await send(h, VALID[id]));
          await h.stop();
          continue;
        }
        if (!through || !CODE_OF[status]) continue;
        const h = await startHarness(["--fixture", "purchases", "--fail", `${through.operation}=${status}:${CODE_OF[status]}`]);
        check(id, await send(h, through.drive ?? VALID[id]));
        await h.stop();
      }
    }
    // Every documented status was seen.
    for (const [id, { op }] of Object.entries(operations)) {
      const missing = Object.keys(op.responses).filter((s) => !seen[id]?.has(Number(s)));
      expect(missing, `${id} never answered ${missing.join(", ")}`).toEqual([]);
    }
  });
});
