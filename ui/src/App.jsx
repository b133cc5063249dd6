import { useCallback, useEffect, useRef, useState } from "react";
import { HEALTH_INTERVAL_MS, changeStartAtLogin, checkHealth, readStartAtLogin } from "./api.js";
import { FigmaIcon, ExternalIcon } from "./icons.jsx";
import { links } from "./links.js";
import { palette } from "./palette.js";
import { styles } from "./styles.js";
import { texts } from "./texts.js";

export default function App() {
  const [serverReachable, setServerReachable] = useState(false);
  const [connecting, setConnecting] = useState(true);
  const [startAtLogin, setStartAtLogin] = useState(true);
  const [changeInFlight, setChangeInFlight] = useState(false);
  const [confirmationShown, setConfirmationShown] = useState(false);
  // Guards against a second press that lands before the disabled switch is rendered.
  const inFlight = useRef(false);

  useEffect(() => {
    let live = true;
    // Checks are not serialised: a slow reply never holds back the next one.
    const check = () => {
      checkHealth().then((reachable) => {
        if (!live) return;
        setServerReachable(reachable);
        setConnecting(false);
      });
    };
    check();
    const timer = setInterval(check, HEALTH_INTERVAL_MS);
    readStartAtLogin().then((enabled) => {
      if (live && enabled !== undefined) setStartAtLogin(enabled);
    });
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const sendChange = useCallback(async (enabled) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setChangeInFlight(true);
    try {
      if (await changeStartAtLogin(enabled)) setStartAtLogin(enabled);
    } finally {
      inFlight.current = false;
      setChangeInFlight(false);
    }
  }, []);

  const onSwitchPressed = () => {
    if (inFlight.current) return;
    if (startAtLogin) setConfirmationShown(true);
    else sendChange(true);
  };

  const onTurnOff = () => {
    setConfirmationShown(false);
    sendChange(false);
  };

  const dotColour = connecting ? palette.textTertiary : serverReachable ? palette.success : palette.error;
  const statusText = connecting ? texts.connecting : serverReachable ? texts.running : texts.notResponding;

  return (
    <div style={styles.container}>
      <div style={styles.heroSection}>
        <img src="/logo.png" alt={texts.logoAlt} style={styles.logo} />
        <h1 style={styles.title}>{texts.title}</h1>
        <div style={styles.statusRow} data-testid="status">
          <span style={{ ...styles.statusDot, background: dotColour }} data-testid="status-dot" />
          <span style={styles.statusText}>{statusText}</span>
        </div>
      </div>

      <a href={links.figmaPlugin} target="_blank" rel="noreferrer" style={styles.linkCard}>
        <div style={styles.linkCardLeft}>
          <FigmaIcon style={styles.figmaIcon} />
          <div>
            <span style={styles.linkCardTitle}>{texts.pluginCardTitle}</span>
            <span style={styles.linkCardSubtitle}>{texts.pluginCardSubtitle}</span>
          </div>
        </div>
        <ExternalIcon style={styles.externalIcon} />
      </a>

      <div style={styles.toggleRow}>
        <span style={styles.toggleLabel}>{texts.openAtLogin}</span>
        <button
          type="button"
          role="switch"
          aria-checked={startAtLogin}
          aria-label={texts.openAtLogin}
          disabled={changeInFlight}
          onClick={onSwitchPressed}
          style={{
            ...styles.toggleTrack,
            background: startAtLogin ? palette.toggleTrackOn : palette.toggleTrackOff,
            opacity: changeInFlight ? 0.5 : 1,
          }}
        >
          <span
            style={{
              ...styles.toggleThumb,
              transform: startAtLogin ? "translateX(16px)" : "translateX(0)",
            }}
          />
        </button>
      </div>

      <div style={styles.footer}>
        <a href={links.feedback} target="_blank" rel="noreferrer" style={styles.feedbackLink}>
          {texts.feedback}
        </a>
        <span style={styles.version}>{texts.version}</span>
      </div>

      {confirmationShown && (
        <div style={styles.overlay} data-testid="overlay">
          <div style={styles.modal} role="dialog" aria-modal="true">
            <p style={styles.modalText}>{texts.confirmText}</p>
            <div style={styles.modalButtons}>
              <button type="button" style={styles.modalBtnCancel} onClick={() => setConfirmationShown(false)}>
                {texts.cancel}
              </button>
              <button type="button" style={styles.modalBtnConfirm} onClick={onTurnOff}>
                {texts.turnOff}
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
