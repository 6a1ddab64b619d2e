import { describe, expect, it } from "vitest";
import type { UiError } from "@/lib/bridge";
import { outcomeUnknown } from "./purchases";

// What the native side hands the page (`AppError`) for each answer: the message is the
// service's own when its body had one, else the native side's wording of the status.
const SERVER_TROUBLE = "Máy chủ đang gặp sự cố, vui lòng thử lại sau.";
const err = (kind: string, message: string, status: number | null = null, code: string | null = null): UiError => ({
  kind,
  message,
  status,
  retryAfter: null,
  code,
});

describe("outcomeUnknown", () => {
  it.each([
    ["no answer in time", err("network", "Máy chủ phản hồi quá lâu. Kiểm tra mạng và thử lại."), true],
    ["a success answer that does not read", err("parse", "Phản hồi từ máy chủ không hợp lệ."), true],
    ["a web page in place of a success answer", err("blocked", "Máy chủ trả về trang web thay vì dữ liệu. Thử lại sau ít phút."), true],
    ["a gateway's 502 page", err("http", SERVER_TROUBLE, 502), true],
    ["a gateway's 504 page", err("http", SERVER_TROUBLE, 504), true],
    ["a 502 that even reads like the service's", err("http", "Bad Gateway", 502), true],
    ["a 500 without the service's body", err("http", SERVER_TROUBLE, 500), true],
    ["a 503 without the service's body", err("http", SERVER_TROUBLE, 503), true],
    ["a 404 page of some other server", err("http", "Không tìm thấy dữ liệu.", 404), true],
    ["a 413 page of some other server", err("http", "Lỗi 413", 413), true],
    ["the service's own 500", err("http", "Lỗi hệ thống, vui lòng thử lại sau.", 500), false],
    ["the service's own 400 with its code", err("http", "Thời hạn không hợp lệ.", 400, "INVALID_DURATION"), false],
    ["the service's body with a code but no message", err("http", SERVER_TROUBLE, 500, "INTERNAL"), false],
    ["short of money", err("insufficientBalance", "Số dư không đủ.", 400), false],
    ["too fast", err("rateLimited", "Bạn thao tác quá nhanh, vui lòng đợi.", 429), false],
    ["the session refused", err("sessionExpired", "Phiên đăng nhập đã hết hạn, vui lòng đăng nhập lại.", 401), false],
    ["an anti-bot page in front of the service", err("blocked", "Kết nối tới Quillmark đang bị chặn tạm thời.", 503), false],
    ["refused by the native side", err("notLoggedIn", "Bạn cần đăng nhập."), false],
  ] as const)("%s", (_name, error, unknown) => {
    expect(outcomeUnknown(error)).toBe(unknown);
  });
});
