// The public QR-image service of bank transfers. The window's content policy allows
// images from exactly this host (desktop/src/config/content_policy.json).
export const QR_IMAGE_HOST = "https://img.vietqr.io";
