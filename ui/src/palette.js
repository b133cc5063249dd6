// Colours of the page, by role.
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
