// Trippy: the picture's colours cycle through the hues with time (each
// brightness a hue of its own), laid over the last frame, which is zoomed
// in a little, turned and rippled, so colours stream out of the middle.
#version 120
#extension GL_ARB_texture_rectangle : enable

uniform sampler2DRect inputImage;
uniform sampler2DRect inputFeedback;  // the last frame's result; none at first
uniform vec2 inputImageSize;
uniform vec2 inputFeedbackSize;
uniform float time;
uniform float speed;   // turns of the colour wheel in 4 s
uniform float trails;  // how much of the last frame stays

// The colour turned about the grey axis by angle a.
vec3 hueTurn(vec3 c, float a) {
    const vec3 k = vec3(0.57735);
    float ca = cos(a);
    return c * ca + cross(k, c) * sin(a) + k * dot(k, c) * (1.0 - ca);
}

void main() {
    vec4 now = texture2DRect(inputImage, gl_TexCoord[0].st);
    float luma = dot(now.rgb, vec3(0.299, 0.587, 0.114));
    float phase = time * speed * 1.5708 + luma * 6.2832;
    vec3 colour = clamp(mix(vec3(luma), hueTurn(now.rgb, phase), 1.8), 0.0, 1.0);

    vec2 uv = gl_TexCoord[0].st / inputImageSize - 0.5;
    float a = 0.02 * sin(time * 0.7);
    vec2 warped = mat2(cos(a), sin(a), -sin(a), cos(a)) * uv * 0.96;
    warped += 0.004 * vec2(sin(uv.y * 14.0 + time * 3.0), cos(uv.x * 14.0 + time * 2.0));
    vec4 last = texture2DRect(inputFeedback, (warped + 0.5) * inputFeedbackSize);
    gl_FragColor = vec4(mix(colour, hueTurn(last.rgb, 0.3), trails * last.a), 1.0);
}
