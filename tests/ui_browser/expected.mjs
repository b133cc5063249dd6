// What the page must show, independent of the page's own modules.
export const texts = Object.freeze({
  title: "Ondrel",
  connecting: "Connecting...",
  running: "Ondrel is running",
  notResponding: "Server not responding",
  pluginCardTitle: "Open Figma Plugin",
  pluginCardSubtitle: "Use Ondrel inside Figma to analyze your designs",
  openAtLogin: "Open at Login",
  confirmText: "If you turn this off, you'll need to manually launch Ondrel each time you want to use it.",
  cancel: "Cancel",
  turnOff: "Turn Off",
  feedback: "Feedback",
  version: "v0.2.0",
  logoAlt: "Ondrel",
});

export const palette = Object.freeze({
  textPrimary: "rgba(255, 255, 255, 0.95)",
  textSecondary: "rgba(255, 255, 255, 0.55)",
  textTertiary: "rgba(255, 255, 255, 0.35)",
  glassBorder: "rgba(255, 255, 255, 0.12)",
  success: "#30D158",
  error: "#FF453A",
  toggleTrackOn: "#30D158",
  toggleTrackOff: "rgba(255, 255, 255, 0.2)",
});
