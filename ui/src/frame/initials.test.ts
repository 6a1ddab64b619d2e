import { describe, expect, it } from "vitest";
import { initials } from "./initials";

describe("initials", () => {
  it.each([
    ["an e-mail address only", { email: "minh.anh@example.com" }, "MA"],
    ["a name with Đ", { showName: "đức  trần", email: "x@y.z" }, "ĐT"],
    ["the user name before the e-mail", { showName: "  ", userName: "linh", email: "x@y.z" }, "L"],
    ["a phone number last", { phoneNumber: "0912345678" }, "0"],
    ["nothing", {}, "?"],
    ["only separators", { showName: "@ . ." }, "?"],
    ["no user", null, "?"],
    ["a first letter outside the BMP", { showName: "𝒜lice 𝔅ob" }, "𝒜𝔅"],
    ["a letter written with a combining mark", { showName: "a\u0301nh" }, "A\u0301"],
  ] as const)("%s → %s", (_name, user, expected) => {
    expect(initials(user)).toBe(expected);
  });
});
