export function SettingsPage() {
  return (
    <div className="screen">
      <div className="column">
        <h1>Settings</h1>
      </div>
    </div>
  );
}
