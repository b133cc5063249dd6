// Outline icons, drawn in the current text colour.
const outline = {
  viewBox: "0 0 24 24",
  fill: "none",
  stroke: "currentColor",
  strokeLinecap: "round",
  strokeLinejoin: "round",
};

// The Figma mark: three blocks down the left, one at the top right, a circle in the middle right.
export function FigmaIcon({ style }) {
  return (
    <svg width="20" height="20" strokeWidth="1.5" style={style} aria-hidden="true" {...outline}>
      <path d="M12 2H8.5a3.5 3.5 0 0 0 0 7H12z" />
      <path d="M12 9H8.5a3.5 3.5 0 0 0 0 7H12z" />
      <path d="M12 16H8.5a3.5 3.5 0 1 0 3.5 3.5z" />
      <path d="M12 2h3.5a3.5 3.5 0 0 1 0 7H12z" />
      <circle cx="15.5" cy="12.5" r="3.5" />
    </svg>
  );
}

// An arrow leaving an open box towards the upper right.
export function ExternalIcon({ style }) {
  return (
    <svg width="14" height="14" strokeWidth="2" style={style} aria-hidden="true" {...outline}>
      <path d="M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6" />
      <path d="M15 3h6v6" />
      <path d="M10 14 21 3" />
    </svg>
  );
}
