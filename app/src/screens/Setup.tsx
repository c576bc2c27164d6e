export function SetupWizard() {
  return (
    <div className="screen">
      <div className="column">
        <h1>Checking your computer</h1>
      </div>
    </div>
  );
}
