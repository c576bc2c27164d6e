export function ModelsPage() {
  return (
    <div className="screen">
      <div className="column">
        <h1>AI Models</h1>
      </div>
    </div>
  );
}
