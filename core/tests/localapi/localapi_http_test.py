#!/usr/bin/env python3
"""The local API over real sockets: the harness (real server, fake backend) driven by
http.client, raw sockets and curl."""
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

HARNESS = sys.argv.pop(1) if len(sys.argv) > 1 else "qm-localapi-harness"

SECURITY_HEADERS = {
    "x-content-type-options": "nosniff",
    "x-frame-options": "DENY",
    "referrer-policy": "no-referrer",
    "cross-origin-resource-policy": "same-origin",
}
MISSING = "Thiếu token. Gửi header Authorization: Bearer <token> (lấy trong Cài đặt → API)."
WRONG = "Token không đúng. Lấy token trong Quillmark: Cài đặt → API."
ORIGIN = "Trang web khác không được gọi API nội bộ."
NOT_FOUND = "Không có endpoint này. Xem /docs."
NOT_ALLOWED = "Endpoint không hỗ trợ phương thức này. Xem /docs."


class Harness:
    def __init__(self):
        env = dict(os.environ, QM_HARNESS_QUIET="1")
        self.proc = subprocess.Popen([HARNESS, "--short-limits"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True)
        hostport, self.token = self.proc.stdout.readline().split()
        self.port = int(hostport.split(":")[1])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1)
        if not chunk:
            return None, data
        data += chunk
    return data, b""


def read_response(sock):
    """One response from a raw socket: (status, headers dict, body bytes), or None at EOF."""
    head, _ = read_head(sock)
    if head is None:
        return None
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    body = b""
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            break
        body += chunk
    return status, headers, body


class LocalApiHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()
        cls.host = f"127.0.0.1:{cls.h.port}"

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()

    def conn(self):
        return http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=10)

    def raw(self):
        s = socket.create_connection(("127.0.0.1", self.h.port), timeout=10)
        self.addCleanup(s.close)
        return s

    def auth(self):
        return {"Authorization": f"Bearer {self.h.token}"}

    def request(self, method, path, headers=None, body=None, host=None, skip_host=False):
        c = self.conn()
        c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if not skip_host:
            c.putheader("Host", host or self.host)
        for name, value in (headers or {}).items():
            c.putheader(name, value)
        if body is not None:
            c.putheader("Content-Length", str(len(body)))
        c.endheaders(body)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, data

    def check_error(self, r, data, status, code, message=None):
        self.assertEqual(r.status, status, data)
        pairs = json.loads(data, object_pairs_hook=lambda p: p)
        names = [n for n, _ in pairs]
        self.assertEqual(names[:4], ["statusCode", "error", "code", "message"])
        body = dict(pairs)
        self.assertEqual(body["statusCode"], status)
        self.assertEqual(body["code"], code)
        if message is not None:
            self.assertEqual(body["message"], message)

    def check_security(self, r):
        for name, value in SECURITY_HEADERS.items():
            self.assertEqual(r.getheader(name), value, name)

    def test_guard_table(self):
        p = self.h.port
        host_msg = f"Chỉ nhận yêu cầu gửi tới 127.0.0.1:{p} hoặc localhost:{p}."
        t = self.auth()
        cases = [
            # method, path, headers, host, status, code, message, allow
            ("GET", "/v1/status", t, None, 200, None, None, None),
            ("GET", "/v1/status", {}, None, 401, "UNAUTHORIZED", MISSING, None),
            ("GET", "/v1/status", {"Authorization": "bearer  " + self.h.token}, None, 200, None, None, None),
            ("GET", "/v1/status", {"Authorization": "Basic x"}, None, 401, "UNAUTHORIZED", MISSING, None),
            ("GET", "/v1/status", {"Authorization": "Bearer qml_x"}, None, 401, "UNAUTHORIZED", WRONG, None),
            ("GET", "/v1/status", t, f" LOCALHOST:{p} ", 200, None, None, None),
            ("GET", "/v1/status", t, f"[::1]:{p}", 200, None, None, None),
            ("GET", "/v1/status", t, "127.0.0.1", 403, "FORBIDDEN_HOST", host_msg, None),
            ("GET", "/v1/status", t, "127.0.0.1:80", 403, "FORBIDDEN_HOST", host_msg, None),
            ("GET", "/docs", {}, "evil.example", 403, "FORBIDDEN_HOST", host_msg, None),
            ("GET", "/", {}, "evil.example", 403, "FORBIDDEN_HOST", host_msg, None),
            ("GET", "/docs", {}, None, 200, None, None, None),
            ("GET", "/", {}, None, 303, None, None, None),
            ("GET", "/v1/status", {**t, "Origin": f"http://127.0.0.1:{p}", "Sec-Fetch-Site": "same-origin"}, None, 200, None, None, None),
            ("GET", "/v1/status", {**t, "Origin": f"http://localhost:{p}/"}, None, 403, "FORBIDDEN_ORIGIN", ORIGIN, None),
            ("GET", "/v1/status", {**t, "Origin": "null"}, None, 403, "FORBIDDEN_ORIGIN", ORIGIN, None),
            ("GET", "/v1/status", {**t, "Sec-Fetch-Site": "CROSS-SITE"}, None, 403, "FORBIDDEN_ORIGIN", ORIGIN, None),
            ("OPTIONS", "/v1/status", {"Origin": "http://evil.example"}, None, 403, "FORBIDDEN_ORIGIN", ORIGIN, "GET,HEAD"),
            ("GET", "/v1x", {}, None, 401, "UNAUTHORIZED", MISSING, None),
            ("GET", "/v1x", t, None, 404, "ROUTE_NOT_FOUND", NOT_FOUND, None),
            ("GET", "/v1/status/", t, None, 404, "ROUTE_NOT_FOUND", NOT_FOUND, None),
            ("GET", "/status", {}, None, 404, "ROUTE_NOT_FOUND", NOT_FOUND, None),
            ("PUT", "/v1/status", t, None, 405, "METHOD_NOT_ALLOWED", NOT_ALLOWED, "GET,HEAD"),
            ("PUT", "/v1/status", {}, None, 401, "UNAUTHORIZED", MISSING, "GET,HEAD"),
            ("GET", "/v1/keys/buy", t, None, 405, "METHOD_NOT_ALLOWED", NOT_ALLOWED, "POST"),
            ("DELETE", "/v1/keys/101", t, None, 405, "METHOD_NOT_ALLOWED", NOT_ALLOWED, "GET,HEAD,PATCH"),
            ("GET", "/v1/keys/start/ip", t, None, 400, "INVALID_ID", "Id key phải là số nguyên dương.", None),
        ]
        for method, path, headers, host, status, code, message, allow in cases:
            with self.subTest(method=method, path=path, headers=headers, host=host):
                r, data = self.request(method, path, headers, host=host)
                self.assertEqual(r.status, status, data)
                self.check_security(r)
                self.assertEqual(r.getheader("cache-control"), "no-store")
                self.assertEqual(r.getheader("allow"), allow)
                if code:
                    self.check_error(r, data, status, code, message)
                    if status == 401:
                        self.assertEqual(r.getheader("www-authenticate"), 'Bearer realm="Quillmark Desktop"')
        r, _ = self.request("GET", "/", {})
        self.assertEqual(r.getheader("location"), "/docs")

    def test_duplicate_host_is_refused(self):
        s = self.raw()
        s.sendall(f"GET /v1/status HTTP/1.1\r\nHost: {self.host}\r\nHost: evil.example\r\n"
                  f"Authorization: Bearer {self.h.token}\r\n\r\n".encode())
        status, headers, body = read_response(s)
        self.assertEqual(status, 403)
        self.assertEqual(json.loads(body)["code"], "FORBIDDEN_HOST")

    def test_head_matches_get(self):
        for path, headers in [("/v1/status", self.auth()), ("/v1/status", {}), ("/docs", {})]:
            with self.subTest(path=path, headers=headers):
                g, gdata = self.request("GET", path, headers)
                h, hdata = self.request("HEAD", path, headers)
                self.assertEqual(h.status, g.status)
                self.assertEqual(hdata, b"")
                self.assertEqual(h.getheader("content-length"), str(len(gdata)))
                self.assertEqual(h.getheader("content-type"), g.getheader("content-type"))

    def body_request(self, body, content_type="application/json"):
        headers = dict(self.auth())
        if content_type:
            headers["Content-Type"] = content_type
        return self.request("PUT", "/v1/system-proxy", headers, body=body)

    def test_body_limit(self):
        body = b'{"keyId":101}'
        r, data = self.body_request(body.ljust(65536, b" "))
        self.assertEqual(r.status, 200, data)
        r, data = self.body_request(body.ljust(65537, b" "))
        self.check_error(r, data, 413, "PAYLOAD_TOO_LARGE", "Body quá lớn (tối đa 64 KB).")
        r, data = self.body_request(body.ljust(65537, b" "), "text/plain")
        self.check_error(r, data, 413, "PAYLOAD_TOO_LARGE")
        r, data = self.body_request(body, "text/plain")
        self.check_error(r, data, 415, "UNSUPPORTED_MEDIA_TYPE")

    def test_declared_10mb_is_refused_without_reading(self):
        s = self.raw()
        s.sendall(f"PUT /v1/system-proxy HTTP/1.1\r\nHost: {self.host}\r\nAuthorization: Bearer {self.h.token}\r\n"
                  f"Content-Type: application/json\r\nContent-Length: {10 * 1024 * 1024}\r\n\r\n".encode())
        status, headers, body = read_response(s)
        self.assertEqual(status, 413)
        self.assertEqual(headers.get("connection"), "close")

    def test_oversized_chunked_body(self):
        s = self.raw()
        s.sendall(f"PUT /v1/system-proxy HTTP/1.1\r\nHost: {self.host}\r\nAuthorization: Bearer {self.h.token}\r\n"
                  f"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n".encode())
        chunk = b" " * 16384
        try:
            for _ in range(5):
                s.sendall(b"4000\r\n" + chunk + b"\r\n")
            s.sendall(b"0\r\n\r\n")
        except OSError:
            pass
        status, headers, body = read_response(s)
        self.assertEqual(status, 413)
        self.assertEqual(json.loads(body)["code"], "PAYLOAD_TOO_LARGE")

    def test_chunked_body_within_limit_is_read(self):
        s = self.raw()
        s.sendall(f"PUT /v1/system-proxy HTTP/1.1\r\nHost: {self.host}\r\nAuthorization: Bearer {self.h.token}\r\n"
                  f"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                  f"6\r\n{{\"keyI\r\n7\r\nd\":102}}\r\n0\r\n\r\n".encode())
        status, headers, body = read_response(s)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["keyId"], 102)

    def test_stalled_body(self):
        s = self.raw()
        s.sendall(f"PUT /v1/system-proxy HTTP/1.1\r\nHost: {self.host}\r\nAuthorization: Bearer {self.h.token}\r\n"
                  f"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{{\"keyId\"".encode())
        status, headers, body = read_response(s)
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body)["message"], "Không đọc được body.")
        self.assertEqual(headers.get("connection"), "close")

    def test_unread_body_is_never_a_second_request(self):
        inner = (f"GET /v1/status HTTP/1.1\r\nHost: {self.host}\r\nAuthorization: Bearer {self.h.token}\r\n\r\n")
        for head in [f"POST /v1/status HTTP/1.1\r\nHost: {self.host}\r\n",  # refused by the guard
                     f"POST /v1/keys/101/stop HTTP/1.1\r\nHost: {self.host}\r\nAuthorization: Bearer {self.h.token}\r\n",
                     f"POST /nothing HTTP/1.1\r\nHost: {self.host}\r\n"]:
            with self.subTest(head=head):
                s = self.raw()
                s.sendall((head + f"Content-Length: {len(inner)}\r\n\r\n" + inner).encode())
                first = read_response(s)
                self.assertIsNotNone(first)
                self.assertEqual(first[1].get("connection"), "close")
                self.assertIsNone(read_response(s))

    def test_bad_heads(self):
        for raw, status in [(b"GARBAGE\r\n\r\n", 400),
                            (b"GET /v1/status HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 20000 + b"\r\n\r\n", 431),
                            (b"GET /v1/status HTTP/1.1\r\nBad Header\r\n\r\n", 400)]:
            with self.subTest(raw=raw[:30]):
                s = self.raw()
                s.sendall(raw)
                got, headers, body = read_response(s)
                self.assertEqual(got, status)
                self.assertEqual(json.loads(body)["code"], "BAD_REQUEST")
                self.assertEqual(json.loads(body)["message"], "Yêu cầu HTTP không hợp lệ.")
                for name, value in SECURITY_HEADERS.items():
                    self.assertEqual(headers.get(name), value)

    def test_pipelined_requests_are_answered_in_order(self):
        s = self.raw()
        a = f"Authorization: Bearer {self.h.token}\r\n"
        s.sendall((f"GET /v1/status HTTP/1.1\r\nHost: {self.host}\r\n{a}\r\n"
                   f"GET /v1/keys/102 HTTP/1.1\r\nHost: {self.host}\r\n{a}\r\n"
                   f"GET /v1/nothing HTTP/1.1\r\nHost: {self.host}\r\n{a}\r\n"
                   f"GET /v1/keys/103 HTTP/1.1\r\nHost: {self.host}\r\n{a}Connection: close\r\n\r\n").encode())
        answers = [read_response(s) for _ in range(4)]
        self.assertEqual([x[0] for x in answers], [200, 200, 404, 200])
        self.assertEqual(json.loads(answers[1][2])["id"], 102)
        self.assertEqual(json.loads(answers[3][2])["id"], 103)
        self.assertIsNone(read_response(s))

    def test_keep_alive_1000_requests(self):
        c = self.conn()
        for i in range(1000):
            c.request("GET", "/v1/status", headers={**self.auth(), "Host": self.host})
            r = c.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
        c.close()

    def test_only_ipv4_loopback_listens(self):
        for family, address in [(socket.AF_INET, "127.0.0.2"), (socket.AF_INET6, "::1")]:
            with self.subTest(address=address):
                try:
                    s = socket.socket(family, socket.SOCK_STREAM)
                except OSError:
                    continue
                self.addCleanup(s.close)
                s.settimeout(5)
                with self.assertRaises(OSError):
                    s.connect((address, self.h.port))
                s.close()

    # ---- curl as the client

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--noproxy", "*", *args], capture_output=True, text=True, timeout=60)

    def test_curl_expect_continue(self):
        with tempfile.NamedTemporaryFile("wb", suffix=".json") as f:
            f.write(b'{"keyId":103}'.ljust(4096, b" "))
            f.flush()
            url = f"http://{self.host}/v1/system-proxy"
            # Refused: the final answer comes before any byte of the body is sent.
            out = self.curl("-X", "PUT", "-o", "/dev/null", "-w", "%{http_code} %{size_upload}",
                            "--expect100-timeout", "30", "-H", "Expect: 100-continue",
                            "-H", "Content-Type: application/json", "--data-binary", f"@{f.name}", url)
            self.assertEqual(out.stdout, "401 0", out.stderr)
            # Accepted: told to go on, and the body is read.
            out = self.curl("-X", "PUT", "-o", "/dev/null", "-w", "%{http_code} %{size_upload}",
                            "--expect100-timeout", "30", "-H", "Expect: 100-continue",
                            "-H", f"Authorization: Bearer {self.h.token}",
                            "-H", "Content-Type: application/json", "--data-binary", f"@{f.name}", url)
            self.assertEqual(out.stdout, "200 4096", out.stderr)

    def test_curl_reuses_the_connection(self):
        url = f"http://{self.host}/v1/status"
        out = self.curl("-v", "-o", "/dev/null", "-o", "/dev/null", "-H", f"Authorization: Bearer {self.h.token}", url, url)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("Re-using existing connection", out.stderr)

    def test_curl_head_matches_get(self):
        url = f"http://{self.host}/v1/status"
        auth = ["-H", f"Authorization: Bearer {self.h.token}"]
        head = self.curl("-I", *auth, url).stdout
        get = self.curl("-i", *auth, url).stdout
        self.assertIn("Content-Length:", head)
        self.assertEqual(head.split("\n\n")[0], get.split("\n\n")[0])


if __name__ == "__main__":
    unittest.main()
