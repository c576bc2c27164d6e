// Two small receivers a user can copy to take articles on their own website.

const NEXT = `// app/api/posts/route.ts
import { NextResponse } from 'next/server';

export async function POST(request: Request) {
  if (request.headers.get('authorization') !== \`Bearer \${process.env.CLIPWREN_TOKEN}\`) {
    return NextResponse.json({ message: 'Unauthorized' }, { status: 401 });
  }

  // title, slug, content_html and images: [{ name, data_base64 }]
  const post = await request.json();

  // Save the post and its images in your own database and storage here.

  return NextResponse.json({ url: \`https://www.example.com/blog/\${post.slug}\` }, { status: 201 });
}
`;

const LARAVEL = `// routes/api.php
use App\\Http\\Controllers\\PostController;
use Illuminate\\Support\\Facades\\Route;

Route::middleware('auth:sanctum')->post('/posts', [PostController::class, 'store']);

// app/Http/Controllers/PostController.php
namespace App\\Http\\Controllers;

use App\\Models\\Post;
use Illuminate\\Http\\Request;

class PostController extends Controller
{
    public function store(Request $request)
    {
        $data = $request->validate([
            'title' => 'required|string',
            'slug' => 'required|string|unique:posts',
            'body' => 'required|string',
            'excerpt' => 'nullable|string',
            'images.*' => 'nullable|image',
        ]);

        $post = Post::create($data);

        foreach ($request->file('images', []) as $image) {
            $image->store('posts/' . $post->id, 'public');
        }

        return response()->json(['url' => url('/blog/' . $post->slug)], 201);
    }
}
`;

export const EXAMPLE_RECEIVERS: ReadonlyArray<{ button: string; code: string }> = [
  { button: 'Next.js example', code: NEXT },
  { button: 'Laravel example', code: LARAVEL },
];
