// A realistic account for the key table: running, waiting, expiring and expired keys.
import { keyStatus, keyView } from "./support";

export const NOW = Date.parse("2026-12-14T10:00:00Z");
const inMinutes = (m: number) => new Date(NOW + m * 60_000).toISOString();

export function accountKeys() {
  return [
    keyView(12, { keyType: "VIP", note: "Shop Shopee #1", connected: true, port: 21001, currentIp: "113.160.4.21:8080", currentProvince: "Hà Nội", expiredAt: inMinutes(60 * 24 * 20) }),
    keyView(9, { keyType: "NORMAL", connected: true, port: 21002, currentIp: "14.226.8.77:3128", currentProvince: "Hồ Chí Minh", expiredAt: inMinutes(60 * 24 * 3) }),
    keyView(10, { keyType: "VIP_1H", connected: true, port: 21003, currentIp: "27.72.100.5:8000", currentProvince: "Đà Nẵng", expiredAt: inMinutes(4) }),
    keyView(31, { keyType: "NORMAL", note: "Tài khoản quảng cáo", port: 21004, currentIp: "42.118.2.9:8080", currentProvince: "Cần Thơ", expiredAt: inMinutes(60 * 24 * 45) }),
    keyView(7, { keyType: "VIP", expiredAt: inMinutes(60 * 24 * 300) }),
    keyView(5, { keyType: "NORMAL", isActive: false, note: "Cũ", currentIp: "1.53.3.3:80", expiredAt: inMinutes(-60 * 24 * 2) }),
  ];
}

export function accountStatuses() {
  return [
    keyStatus(12, { keyType: "VIP", connected: true, port: 21001, upstream: "113.160.4.21:8080", province: "Hà Nội", systemProxy: true, publicIp: "113.160.4.21" }),
    keyStatus(9, { keyType: "NORMAL", connected: true, port: 21002, upstream: "14.226.8.77:3128", province: "Hồ Chí Minh", canChangeAt: new Date(NOW + 45_000).toISOString() }),
    keyStatus(10, { keyType: "VIP_1H", connected: true, port: 21003, upstream: "27.72.100.5:8000", province: "Đà Nẵng" }),
  ];
}
